#pragma once
// A feed's metadata as TUF 1.0 writes it: the four top-level roles (root,
// timestamp, snapshot, targets), each a signed document
//   {"signed": {...}, "signatures": [{"keyid": HEX, "sig": HEX}, ...]}
// whose signatures cover the canonical JSON of "signed". Parsing checks a
// document's form only; whether it may be trusted is the client's question
// (feed/client.h), asked with checkSignatures() here.
#include <array>
#include <cstdint>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "feed/canonical_json.h"
#include "protocol/firmware_version.h"

namespace isp::feed {

// The form's own version; documents of any 1.0.x are read.
constexpr const char *kSpecVersion = "1.0.31";

// A key and a signature of TUF's "ed25519" scheme, the one this feed signs
// with: checked with libsodium here, apart from the .mtp files' signatures.
using PublicKey = std::array<std::uint8_t, 32>;
using SignatureBytes = std::array<std::uint8_t, 64>;

template <typename T>
using Parsed = std::variant<T, std::string>;  // the value, or why not

// Hash algorithm's name -> lower-case hex, as "hashes" lists them.
using Hashes = std::map<std::string, std::string>;

// What a role above says of a metadata file ("snapshot.json" in the
// timestamp, "targets.json" in the snapshot).
struct MetaFile {
    std::uint64_t version = 0;
    std::optional<std::uint64_t> length;
    Hashes hashes;
};

struct RoleKeys {
    std::vector<std::string> keyids;
    std::uint64_t threshold = 1;
};

struct Common {
    std::uint64_t version = 0;
    std::time_t expires = 0;
};

struct Root : Common {
    bool consistentSnapshot = false;
    std::map<std::string, PublicKey> keys;  // by key id
    std::map<std::string, RoleKeys> roles;       // "root", "timestamp", "snapshot", "targets"
};

struct Timestamp : Common {
    MetaFile snapshot;
};

struct Snapshot : Common {
    std::map<std::string, MetaFile> meta;  // holds "targets.json"
};

// A firmware file the feed offers: custom.board and custom.version say
// which board it is for and what its header names. A target without them
// is no firmware of ours and is offered to no controller.
struct Target {
    std::string name;
    std::uint64_t length = 0;
    Hashes hashes;  // holds "sha256"
    std::optional<std::uint16_t> board;
    std::optional<FirmwareVersion> version;
};

struct Targets : Common {
    std::vector<Target> targets;  // by name
};

// A document split into its signed part (with that part's canonical bytes)
// and its signatures.
struct Signed {
    Json body;
    std::string canonical;
    struct Signature {
        std::string keyid;
        SignatureBytes bytes;
    };
    std::vector<Signature> signatures;
};

Parsed<Signed> parseSigned(const std::string &text);
// The signed part of each role; every reason names the field.
Parsed<Root> parseRoot(const Json &body);
Parsed<Timestamp> parseTimestamp(const Json &body);
Parsed<Snapshot> parseSnapshot(const Json &body);
Parsed<Targets> parseTargets(const Json &body);

// nullopt when at least the role's threshold of distinct keys that root
// lists for that role signed doc; else how many did, of how many needed.
// Keys of other roles, unknown key ids and a key's second signature count
// for nothing.
std::optional<std::string> checkSignatures(const Signed &doc, const Root &root, const std::string &role);

// A key's id: the SHA-256 of its key object's canonical JSON.
std::string keyId(const PublicKey &key);
Json keyObject(const PublicKey &key);

// "2027-01-05T03:00:00Z" and back.
std::string timeText(std::time_t when);
std::optional<std::time_t> parseTime(const std::string &text);

std::optional<std::vector<std::uint8_t>> fromHex(const std::string &text);

// A target's name with its file name preceded by "HASH." (consistent
// snapshots): "a/b.mtp" -> "a/HASH.b.mtp".
std::string hashedName(const std::string &name, const std::string &hash);

}  // namespace isp::feed
