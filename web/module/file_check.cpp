// The page's trusted keys and the check of a file against them.
#include <variant>

#include "ispdll_transport.h"
#include "program/json.h"
#include "protocol/bytes.h"
#include "protocol/mtp_file.h"
#include "trust/key_file.h"
#include "trust/signature_check.h"
#include "web/module/flasher.h"
#include "web/module/outcome.h"
#include "web/module/transport_webhid.h"
#include "web/module/trusted_keys.h"

namespace web {

namespace json = program::json;

// Replaces the whole store, never adds to it. A file already in flasher.checked is left alone, as
// it carries its own copy of the keys it was accepted by.
std::string setTrustedKeys(Flasher &flasher, const std::vector<std::string> &texts,
                           const std::optional<std::string> &revoked) {
    flasher.keys = trustedKeys(texts, revoked);
    const auto &store = flasher.keys;
    // The message names the first failure alone, even when several texts did not read; the key ids
    // below are listed either way.
    json::Object o = store.failures.empty() ? outcome(ISP_ERR_NONE, "")
                                            : outcome(ISP_ERR_UNTRUSTED, store.failures.front() +
                                                                             ": every file is refused until the page "
                                                                             "is given keys that all read");
    json::Array ids;
    json::Array revokedIds;
    // A key lands in one list or the other: with A and B in force and C revoked, keys holds A and
    // B, revoked holds C.
    for (const auto &k : store.keys)
        (k.revoked ? revokedIds : ids).emplace_back(isp::keys::keyIdText(isp::ed25519::keyId(k.key)));
    o.add("keys", std::move(ids));
    o.add("revoked", std::move(revokedIds));
    return o.str();
}

std::string checkFile(Flasher &flasher, std::span<const std::uint8_t> bytes, const std::string &name) {
    // The library's load of the file, in a session that never connects.
    const LinkSession session = linkSession();
    if (!session) return outcome(ISP_ERR_SYSTEM, "out of memory").str();
    const bool accepted = isp::loadImageTrusting(session.get(), bytes, name.c_str(), flasher.keys, nullptr) == 0;
    // The bytes are copied because the span belongs to the caller, while a later flash() needs
    // them after this call has returned.
    if (accepted) flasher.checked = CheckedFile{{bytes.begin(), bytes.end()}, name, flasher.keys};
    else flasher.checked.reset();
    json::Object o = accepted ? outcome(ISP_ERR_NONE, "")
                              : outcome(isp_session_last_error_code(session.get()), isp_session_last_reason(session.get()));
    // What the file says of itself, when it parses, refused or not.
    const auto parsed = bytes.size() <= isp::mtp::kMaxFile ? isp::mtp::parse(bytes) : isp::mtp::ParseResult{""};
    // A file longer than kMaxFile is not handed to the parser; it ends up without an image, like
    // one that does not parse.
    const auto *image = std::get_if<isp::mtp::Image>(&parsed);
    if (!image) {
        // The same members are present as for a parsed file, so the page can read them without
        // asking first whether they exist.
        for (const char *key : {"format", "version", "board", "sha256", "size", "load_address"}) o.addNull(key);
        o.add("signers", json::Array{});
        return o.str();
    }
    o.add("format", image->formatVersion);
    if (image->version) o.add("version", isp::versionText(*image->version));
    else o.addNull("version");
    o.add("board", image->board);
    o.add("sha256", isp::hex(image->sha256));
    o.add("size", image->data.size());
    o.add("load_address", image->loadAddress);
    // The keys that vouch for it: signatures that hold, by a trusted key.
    const auto verdict = isp::mtp::checkTrust(*image, flasher.keys);
    json::Array signers;
    // verdict.signatures runs parallel to image->signatures, hence the shared index. Of three
    // signatures, one that holds by a trusted key, one that holds by an unknown key and one that
    // fails, the first alone is listed.
    for (std::size_t i = 0; i < image->signatures.size(); ++i)
        if (verdict.signatures[i].holds && verdict.signatures[i].trusted)
            signers.emplace_back(isp::keys::keyIdText(image->signatures[i].keyId));
    o.add("signers", std::move(signers));
    return o.str();
}

}  // namespace web
