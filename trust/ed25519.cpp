/*
 * Makes, copies and wipes Ed25519 secret keys, signs and verifies through libsodium, and packs a
 * signature with its key and key id for .mtp files. A SecretKey holds the 32-byte seed and the
 * public key; the longer secret key libsodium signs with is built from the seed for the one call
 * and wiped straight after. libsodium must be started before it is used, which both factories and
 * verify see to.
 */
#include "trust/ed25519.h"

#include <algorithm>
#include <sodium.h>

#include "protocol/sha256.h"
#include "protocol/sodium_start.h"

namespace isp::ed25519 {

SecretKey SecretKey::generate() {
    startSodium();
    SecretKey key;
    randombytes_buf(key.seed_.data(), key.seed_.size());
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> full{};
    crypto_sign_seed_keypair(key.public_.data(), full.data(), key.seed_.data());
    sodium_memzero(full.data(), full.size());
    return key;
}

SecretKey SecretKey::fromSeed(std::span<const std::uint8_t, 32> seed) {
    startSodium();
    SecretKey key;
    std::copy(seed.begin(), seed.end(), key.seed_.begin());
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> full{};
    crypto_sign_seed_keypair(key.public_.data(), full.data(), key.seed_.data());
    sodium_memzero(full.data(), full.size());
    return key;
}

// Declaring this copy leaves the class without a move, so two holders never share a seed and each
// destructor wipes its own.
SecretKey::SecretKey(const SecretKey &other) : seed_(other.seed_), public_(other.public_) {}

SecretKey::~SecretKey() { sodium_memzero(seed_.data(), seed_.size()); }

// Needs no startSodium: a key comes from generate, fromSeed or a copy of such a key, so the
// library is already running.
SignatureBytes SecretKey::sign(std::span<const std::uint8_t> message) const {
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> full{};
    PublicKey pub{};
    crypto_sign_seed_keypair(pub.data(), full.data(), seed_.data());
    SignatureBytes signature{};
    crypto_sign_detached(signature.data(), nullptr, message.data(), message.size(), full.data());
    sodium_memzero(full.data(), full.size());
    return signature;
}

bool verify(const PublicKey &key, std::span<const std::uint8_t> message, const SignatureBytes &signature) {
    startSodium();
    return crypto_sign_verify_detached(signature.data(), message.data(), message.size(), key.data()) == 0;
}

KeyId keyId(const PublicKey &key) {
    const Sha256 digest = sha256(key);
    KeyId id{};
    std::copy_n(digest.begin(), id.size(), id.begin());
    return id;
}

mtp::Signature signatureBlock(const SecretKey &key, std::span<const std::uint8_t> message) {
    return {keyId(key.publicKey()), key.publicKey(), key.sign(message)};
}

}  // namespace isp::ed25519
