// The key file reader, on any bytes: a key it accepts is written back as the
// same key.
#include <variant>

#include "fuzz_entry.h"
#include "trust/key_file.h"

// Both readers get the same bytes, one after the other, and a refusal by either is a normal end.
extern "C" int FUZZ_ENTRY(const std::uint8_t *data, std::size_t size) {
    const auto text = std::span(data, size);
    auto pub = isp::keys::parsePublicKey(text);
    if (auto *key = std::get_if<isp::mtp::PublicKey>(&pub)) {
        // Writing the accepted key out and reading that text again shows whether the reader and
        // the writer agree on the format.
        const auto again = isp::keys::publicKeyText(*key);
        auto reread = isp::keys::parsePublicKey(std::span(reinterpret_cast<const std::uint8_t *>(again.data()), again.size()));
        FUZZ_CHECK(std::holds_alternative<isp::mtp::PublicKey>(reread) && std::get<isp::mtp::PublicKey>(reread) == *key);
    }
    auto secret = isp::keys::parseSecretKey(text);
    if (auto *key = std::get_if<isp::ed25519::SecretKey>(&secret)) {
        const auto again = isp::keys::secretKeyText(*key);
        auto reread = isp::keys::parseSecretKey(std::span(reinterpret_cast<const std::uint8_t *>(again.data()), again.size()));
        // Secret keys are compared by the public key each one yields. The alternative is tested
        // first because std::get throws on the other one.
        FUZZ_CHECK(std::holds_alternative<isp::ed25519::SecretKey>(reread) &&
                   std::get<isp::ed25519::SecretKey>(reread).publicKey() == key->publicKey());
    }
    return 0;
}
