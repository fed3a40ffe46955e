#include "web/module/trusted_keys.h"

#include <span>
#include <variant>

#include "trust/key_file.h"

namespace web {

isp::trust::Store trustedKeys(const std::vector<std::string> &texts) {
    isp::trust::Store store;
    store.folders = {kKeysFrom};
    for (std::size_t i = 0; i < texts.size(); ++i) {
        const std::string from = std::string(kKeysFrom) + ", key " + std::to_string(i + 1);
        const auto bytes = std::span(reinterpret_cast<const std::uint8_t *>(texts[i].data()), texts[i].size());
        const auto parsed = isp::keys::parsePublicKey(bytes);
        if (const auto *why = std::get_if<std::string>(&parsed)) {
            store.failures.push_back(from + ": " + *why);
            continue;
        }
        store.add(std::get<isp::mtp::PublicKey>(parsed), from);
    }
    return store;
}

}  // namespace web
