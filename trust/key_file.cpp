/*
 * Writes and reads the one-line text form of public and secret keys. Both parsers go through
 * keyBytes, which trims the end of the text, checks the leading word and decodes 64 hex digits,
 * giving either 32 bytes or a sentence saying what is wrong. A secret key's bytes are only its
 * seed, from which SecretKey::fromSeed works out the public half. publicHalfOfSecret also takes
 * the sealed form, handing it to sealedPublicKey.
 */
#include "trust/key_file.h"

#include <sodium.h>

#include "protocol/bytes.h"
#include "trust/sealed_key.h"

namespace isp::keys {
namespace {

// The space at the end is part of the word, so a longer word that merely begins the same does not
// match.
constexpr char kPublicWord[] = "corvane-ed25519-public ";
constexpr char kSecretWord[] = "corvane-ed25519-secret ";

// The value of one hex digit, 0 to 15, or -1 for another character.
int digit(std::uint8_t c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The 32 bytes after word, or why not; what describes names the kind of key.
std::variant<std::array<std::uint8_t, 32>, std::string> keyBytes(std::span<const std::uint8_t> text,
                                                                 const std::string &word, const char *kind) {
    const std::string expected = "not a corvane " + std::string(kind) + " key: ";
    // The size is checked before trimming, so blanks at the end count towards the limit.
    if (text.size() > kMaxKeyFile) return expected + "over " + std::to_string(kMaxKeyFile) + " bytes";
    // A line saved with CRLF, or followed by blanks or a blank line, is the
    // key it plainly is.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' || text.back() == '\t'))
        text = text.first(text.size() - 1);
    // A file with the word and no key loses its last space to the trimming above, so it is refused
    // here and not by the length check.
    if (text.size() < word.size() || std::string(text.begin(), text.begin() + word.size()) != word)
        return expected + "it does not start with \"" + word.substr(0, word.size() - 1) + "\"";
    text = text.subspan(word.size());
    if (text.size() != 64) return expected + "the key must be 64 hex digits, one line";
    std::array<std::uint8_t, 32> bytes{};
    for (std::size_t i = 0; i < 32; ++i) {
        int hi = digit(text[2 * i]), lo = digit(text[2 * i + 1]);
        if (hi < 0 || lo < 0) return expected + "the key must be 64 hex digits, one line";
        // Two digits make a byte, the high one first: "a7" gives 10 << 4 | 7 = 167.
        bytes[i] = static_cast<std::uint8_t>(hi << 4 | lo);
    }
    return bytes;
}

}  // namespace

std::string publicKeyText(const mtp::PublicKey &key) { return kPublicWord + hex(key) + "\n"; }

std::string secretKeyText(const ed25519::SecretKey &key) { return kSecretWord + hex(key.seed()) + "\n"; }

std::variant<mtp::PublicKey, std::string> parsePublicKey(std::span<const std::uint8_t> text) {
    auto bytes = keyBytes(text, kPublicWord, "public");
    if (auto *why = std::get_if<std::string>(&bytes)) {
        // A secret key where a public one belongs is worth saying so.
        if (!std::holds_alternative<std::string>(keyBytes(text, kSecretWord, "secret")))
            return std::string("is a secret key, not a public one: it must not be here");
        return *why;
    }
    return std::get<0>(bytes);
}

std::variant<ed25519::SecretKey, std::string> parseSecretKey(std::span<const std::uint8_t> text) {
    auto bytes = keyBytes(text, kSecretWord, "secret");
    if (auto *why = std::get_if<std::string>(&bytes)) return *why;
    auto &seed = std::get<0>(bytes);
    auto key = ed25519::SecretKey::fromSeed(seed);
    // fromSeed has copied the seed, so this second copy is wiped; the one in key is wiped by its
    // destructor.
    sodium_memzero(seed.data(), seed.size());
    return key;
}

std::variant<mtp::PublicKey, std::string> publicHalfOfSecret(std::span<const std::uint8_t> text) {
    // A sealed file states its public key in clear, so no passphrase is needed; that the key
    // belongs to the seed is checked in openSealedKey.
    if (isSealed(text)) return sealedPublicKey(text);
    auto key = parseSecretKey(text);
    if (auto *why = std::get_if<std::string>(&key)) return *why;
    return std::get<ed25519::SecretKey>(key).publicKey();
}

std::string keyIdText(const mtp::KeyId &id) { return hex(id); }

}  // namespace isp::keys
