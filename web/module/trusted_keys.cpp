/*
 * Builds the store in one pass over the key texts, noting a failure for each that does not parse,
 * then brings in the revocations.
 */
#include "web/module/trusted_keys.h"

#include <span>
#include <variant>

#include "trust/key_file.h"

namespace web {

namespace {

// A view, not a copy: the text must outlive the span.
std::span<const std::uint8_t> bytesOf(const std::string &text) {
    return std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
}

}  // namespace

isp::trust::Store trustedKeys(const std::vector<std::string> &texts, const std::optional<std::string> &revoked) {
    isp::trust::Store store;
    store.folders = {kKeysFrom};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        // Counted from 1, so texts[0] is named "this page, key 1".
        const std::string from = std::string(kKeysFrom) + ", key " + std::to_string(i + 1);
        const auto parsed = isp::keys::parsePublicKey(bytesOf(texts[i]));
        if (const auto *why = std::get_if<std::string>(&parsed)) {
            store.failures.push_back(from + ": " + *why);
            continue;
        }
        store.add(std::get<isp::mtp::PublicKey>(parsed), from);
    }
    if (revoked) store.addRevocations(bytesOf(*revoked), kRevokedFrom);
    // Runs last, when the keys and any list are already in the store.
    store.applyRevocations();
    return store;
}

}  // namespace web
