#pragma once
// Whether a parsed .mtp file may be used: each signature checked against
// the public key it carries, and against the trusted keys. The rules are in
// docs/firmware-format.md ("Format 2").
#include <string>
#include <vector>

#include "protocol/mtp_file.h"
#include "trust/trust_store.h"

namespace isp::mtp {

struct SignatureState {
    bool idMatches = false;  // the block's key id is its public key's
    bool holds = false;      // the signature holds for that key (and the id matches)
    bool trusted = false;    // that key is a trusted key, and not revoked
    bool revoked = false;    // a revocation list names its key id
};

struct TrustVerdict {
    enum class Kind { Accepted, BadSignature, Untrusted };
    Kind kind = Kind::Accepted;
    std::string reason;                      // empty when accepted
    std::vector<SignatureState> signatures;  // one per block, in file order
};

TrustVerdict checkTrust(const Image &image, const trust::Store &store);

}  // namespace isp::mtp
