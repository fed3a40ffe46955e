/*
 * Seals a secret key's seed under a passphrase into one line of text, and opens it again. Sealing
 * derives a cipher key from the passphrase and a random salt, then encrypts the seed while
 * authenticating the line up to the salt. Opening parses the line, derives the same key from the
 * limits and salt it states, decrypts, and compares the public key with the one the seed gives.
 * Both directions must build the authenticated text identically, or nothing opens.
 */
#include "trust/sealed_key.h"

#include <algorithm>
#include <array>
#include <sodium.h>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "trust/key_file.h"
#include "protocol/bytes.h"
#include "protocol/sodium_start.h"

namespace isp::keys {
namespace {

constexpr char kWord[] = "corvane-ed25519-sealed";
constexpr std::size_t kSaltBytes = crypto_pwhash_SALTBYTES;
constexpr std::size_t kNonceBytes = crypto_aead_xchacha20poly1305_ietf_NPUBBYTES;
// The seed and the cipher's 16-byte tag: 48 bytes, written as 96 hex digits.
constexpr std::size_t kSealedBytes = 32 + crypto_aead_xchacha20poly1305_ietf_ABYTES;
// Limits a reader accepts: the interactive ones are written, and a file
// that asks for far more is no key of ours.
constexpr unsigned long long kMaxOps = 64;
// 1 GiB, in bytes, the unit crypto_pwhash takes its memory limit in.
constexpr std::size_t kMaxMem = 1024u * 1024u * 1024u;

struct Fields {
    mtp::PublicKey publicKey{};
    unsigned long long ops = 0;
    std::size_t mem = 0;
    std::array<std::uint8_t, kSaltBytes> salt{};
    std::array<std::uint8_t, kNonceBytes> nonce{};
    std::array<std::uint8_t, kSealedBytes> sealed{};
    // Leaves out the nonce and the sealed bytes, which go to the cipher as inputs of their own.
    std::string authenticated;  // the line up to the nonce
};

// Takes exactly two digits for each byte of out, so a 16-byte salt must be 32 digits. With no
// characters to ignore and no end pointer given, sodium_hex2bin fails on anything that is not a
// hex digit.
bool unhex(const std::string &text, std::span<std::uint8_t> out) {
    if (text.size() != 2 * out.size()) return false;
    return sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, nullptr, nullptr) == 0;
}

std::variant<Fields, std::string> parse(std::span<const std::uint8_t> bytes) {
    const std::string expected = "not a sealed corvane secret key: ";
    if (bytes.size() > kMaxSealedKeyFile) return expected + "over " + std::to_string(kMaxSealedKeyFile) + " bytes";
    std::string text(bytes.begin(), bytes.end());
    while (!text.empty() && std::string(" \t\r\n").find(text.back()) != std::string::npos) text.pop_back();
    std::istringstream in(text);
    std::string word, pub, ops, mem, salt, nonce, sealed, extra;
    in >> word >> pub >> ops >> mem >> salt >> nonce >> sealed;
    if (word != kWord) return expected + "it does not start with \"" + kWord + "\"";
    // An empty last field means there were fewer than seven, and a successful read of extra means
    // there were more.
    if (sealed.empty() || (in >> extra)) return expected + "it must be seven fields on one line";
    Fields f;
    if (!unhex(pub, f.publicKey) || !unhex(salt, f.salt) || !unhex(nonce, f.nonce) || !unhex(sealed, f.sealed))
        return expected + "a field is not hex of its size";
    try {
        std::size_t used = 0;
        f.ops = std::stoull(ops, &used);
        // stoull stops at the first character that is no digit: for "64x" used is 2 and the size
        // 3, so it is refused. Its own exceptions, for no number or one too large, end in the same
        // catch.
        if (used != ops.size()) throw std::invalid_argument(ops);
        f.mem = static_cast<std::size_t>(std::stoull(mem, &used));
        if (used != mem.size()) throw std::invalid_argument(mem);
    } catch (const std::exception &) {
        return expected + "its limits are not numbers";
    }
    // The file itself says how much time and memory deriveKey is to spend, so the limits are
    // checked before anyone derives a key with them.
    if (f.ops < crypto_pwhash_OPSLIMIT_MIN || f.ops > kMaxOps || f.mem < crypto_pwhash_MEMLIMIT_MIN || f.mem > kMaxMem)
        return expected + "its limits are out of range";
    // Built from the fields as they were spelled, not from the parsed numbers: the cipher compares
    // bytes, so a limit with a leading zero added would no longer authenticate.
    f.authenticated = std::string(kWord) + " " + pub + " " + ops + " " + mem + " " + salt;
    return f;
}

// Gives the same key only for the same passphrase, salt and both limits, which is why the file
// carries all but the first. False when libsodium cannot do the work, as when memory runs out.
bool deriveKey(std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> &key,
               const std::string &passphrase, const Fields &f) {
    return crypto_pwhash(key.data(), key.size(), passphrase.data(), passphrase.size(), f.salt.data(), f.ops, f.mem,
                         crypto_pwhash_ALG_ARGON2ID13) == 0;
}

}  // namespace

// Looks at the first word alone, to choose a reader; whether the rest is well formed is for parse
// to say.
bool isSealed(std::span<const std::uint8_t> text) {
    const std::string word = std::string(kWord) + " ";
    return text.size() >= word.size() && std::equal(word.begin(), word.end(), text.begin());
}

std::string sealedKeyText(const ed25519::SecretKey &key, const std::string &passphrase) {
    startSodium();
    Fields f;
    f.publicKey = key.publicKey();
    f.ops = crypto_pwhash_OPSLIMIT_INTERACTIVE;
    f.mem = crypto_pwhash_MEMLIMIT_INTERACTIVE;
    // Salt and nonce are drawn anew each time, so sealing one key twice under one passphrase gives
    // two different lines.
    randombytes_buf(f.salt.data(), f.salt.size());
    randombytes_buf(f.nonce.data(), f.nonce.size());
    f.authenticated = std::string(kWord) + " " + hex(f.publicKey) + " " + std::to_string(f.ops) + " " +
                      std::to_string(f.mem) + " " + hex(f.salt);
    std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> secret{};
    // An empty text tells the caller that no key could be derived and nothing was sealed.
    if (!deriveKey(secret, passphrase, f)) return {};
    crypto_aead_xchacha20poly1305_ietf_encrypt(f.sealed.data(), nullptr, key.seed().data(), key.seed().size(),
                                               reinterpret_cast<const unsigned char *>(f.authenticated.data()),
                                               f.authenticated.size(), nullptr, f.nonce.data(), secret.data());
    sodium_memzero(secret.data(), secret.size());
    return f.authenticated + " " + hex(f.nonce) + " " + hex(f.sealed) + "\n";
}

std::variant<ed25519::SecretKey, SealFailure> openSealedKey(std::span<const std::uint8_t> text,
                                                            const std::string &passphrase) {
    auto parsed = parse(text);
    if (auto *why = std::get_if<std::string>(&parsed)) return SealFailure{false, *why};
    const auto &f = std::get<Fields>(parsed);
    std::array<std::uint8_t, crypto_aead_xchacha20poly1305_ietf_KEYBYTES> secret{};
    if (!deriveKey(secret, passphrase, f)) return SealFailure{false, "cannot derive its key: out of memory"};
    std::array<std::uint8_t, 32> seed{};
    const int opened =
        crypto_aead_xchacha20poly1305_ietf_decrypt(seed.data(), nullptr, nullptr, f.sealed.data(), f.sealed.size(),
                                                   reinterpret_cast<const unsigned char *>(f.authenticated.data()),
                                                   f.authenticated.size(), f.nonce.data(), secret.data());
    // Wiped before the result is looked at, so that both outcomes leave no cipher key behind.
    sodium_memzero(secret.data(), secret.size());
    if (opened != 0) return SealFailure{true, "wrong passphrase (or the key file was changed)"};
    auto key = ed25519::SecretKey::fromSeed(seed);
    sodium_memzero(seed.data(), seed.size());
    // The cipher vouches that the line is as it was sealed, not that its two halves belong
    // together; the public key worked out from the seed settles that.
    if (key.publicKey() != f.publicKey) return SealFailure{false, "its public key is not its secret key's"};
    return key;
}

std::variant<mtp::PublicKey, std::string> sealedPublicKey(std::span<const std::uint8_t> text) {
    auto parsed = parse(text);
    if (auto *why = std::get_if<std::string>(&parsed)) return *why;
    return std::get<Fields>(parsed).publicKey;
}

}  // namespace isp::keys
