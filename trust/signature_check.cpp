/*
 * Decides whether a parsed firmware image may be used, given the trusted keys and revocations in a
 * store. It first checks each signature and records its state, then settles the verdict in a fixed
 * order: a bad signature, a store that could not be read in full, a revoked signer without a
 * trusted one, and last no trusted signer. The first that applies gives the reason. A store with
 * no keys, failures or matching revocation accepts an image whose signatures hold, and an unsigned
 * one too.
 */
#include "trust/signature_check.h"

#include "trust/ed25519.h"
#include "trust/key_file.h"

namespace isp::mtp {

TrustVerdict checkTrust(const Image &image, const trust::Store &store) {
    TrustVerdict verdict;
    bool trustedHolds = false;
    const trust::Revocation *revokedHolds = nullptr;  // the first revoked key that signed it
    for (std::size_t i = 0; i < image.signatures.size(); ++i) {
        const Signature &sig = image.signatures[i];
        SignatureState state;
        state.idMatches = ed25519::keyId(sig.publicKey) == sig.keyId;
        // The signature is not verified when the id is wrong, so holds implies idMatches.
        state.holds = state.idMatches && ed25519::verify(sig.publicKey, image.signedBytes, sig.bytes);
        state.trusted = store.trusts(sig.publicKey);
        // Looked up by the id the block states, which is the key's real id only if idMatches; the
        // uses below therefore ask for holds as well.
        state.revoked = store.revocation(sig.keyId) != nullptr;
        verdict.signatures.push_back(state);
        if (state.holds && state.trusted) trustedHolds = true;
        if (state.holds && state.revoked && !revokedHolds) revokedHolds = store.revocation(sig.keyId);
        // The first bad signature fixes the verdict, yet the loop goes on so that signatures still
        // gets one state per block.
        if (verdict.kind != TrustVerdict::Kind::Accepted) continue;
        const std::string which = "signature " + std::to_string(i + 1) + " (key " + keys::keyIdText(sig.keyId) + ")";
        if (!state.idMatches) {
            verdict.kind = TrustVerdict::Kind::BadSignature;
            verdict.reason = which + " is damaged: its key id is not the id of the key it carries";
        } else if (!state.holds) {
            verdict.kind = TrustVerdict::Kind::BadSignature;
            verdict.reason =
                which + " does not hold: the file was changed after it was signed, or the signature is damaged";
        }
    }
    if (verdict.kind != TrustVerdict::Kind::Accepted) return verdict;
    // What could not be read may have been a revocation, so even a trusted signature is not enough
    // here.
    if (!store.failures.empty()) {
        verdict.kind = TrustVerdict::Kind::Untrusted;
        verdict.reason = "cannot tell whether a trusted key signed it: " + store.failures.front();
        if (store.failures.size() > 1)
            verdict.reason += " (and " + std::to_string(store.failures.size() - 1) + " more)";
    } else if (revokedHolds && !trustedHolds) {
        // A revoked key vouches for nothing, wherever it is installed.
        verdict.kind = TrustVerdict::Kind::Untrusted;
        verdict.reason = "signed by a revoked key and by no trusted key that is not: key " +
                         keys::keyIdText(revokedHolds->id) + " is revoked by " + revokedHolds->from;
    } else if (!store.keys.empty() && !trustedHolds) {
        verdict.kind = TrustVerdict::Kind::Untrusted;
        // Revoked keys stay in store.keys, so a store whose keys are all revoked still demands a
        // trusted signature. With three keys, one of them revoked, the text reads "2 trusted keys
        // are installed (and 1 revoked)".
        const std::size_t live = store.liveKeys();
        std::string installed = std::to_string(live) + " trusted key" + (live == 1 ? " is" : "s are") + " installed";
        if (live != store.keys.size()) installed += " (and " + std::to_string(store.keys.size() - live) + " revoked)";
        installed += "; keys read from ";
        for (std::size_t i = 0; i < store.folders.size(); ++i) installed += (i ? ", " : "") + store.folders[i];
        if (image.formatVersion == kFormatVersion)
            verdict.reason = "not signed (a format 1 file carries no signature), and " + installed;
        else if (image.signatures.empty()) verdict.reason = "not signed, and " + installed;
        else {
            std::string signers;
            for (const auto &sig : image.signatures)
                signers += (signers.empty() ? "" : ", ") + keys::keyIdText(sig.keyId);
            verdict.reason = "signed by no trusted key: signed by key" +
                             std::string(image.signatures.size() > 1 ? "s " : " ") + signers + "; " + installed;
        }
    }
    return verdict;
}

}  // namespace isp::mtp
