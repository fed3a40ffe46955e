#pragma once
// Ed25519 keys and signatures, as .mtp files carry them: libsodium makes and
// checks every one; nothing here is cryptography of our own. A secret key is
// kept as its 32-byte seed, wiped when its holder goes.
#include <array>
#include <cstdint>
#include <span>

#include "protocol/mtp_file.h"

namespace isp::ed25519 {

using mtp::KeyId;
using mtp::PublicKey;
using SignatureBytes = std::array<std::uint8_t, mtp::kSignatureBytes>;

class SecretKey {
public:
    // A new key from the system's random source.
    static SecretKey generate();
    static SecretKey fromSeed(std::span<const std::uint8_t, 32> seed);
    SecretKey(const SecretKey &other);
    SecretKey &operator=(const SecretKey &) = delete;
    ~SecretKey();

    const std::array<std::uint8_t, 32> &seed() const { return seed_; }
    const PublicKey &publicKey() const { return public_; }
    SignatureBytes sign(std::span<const std::uint8_t> message) const;

private:
    SecretKey() = default;
    std::array<std::uint8_t, 32> seed_{};
    PublicKey public_{};
};

bool verify(const PublicKey &key, std::span<const std::uint8_t> message, const SignatureBytes &signature);

// The first 8 bytes of the SHA-256 of the public key.
KeyId keyId(const PublicKey &key);

// A signature block for message, made by key.
mtp::Signature signatureBlock(const SecretKey &key, std::span<const std::uint8_t> message);

}  // namespace isp::ed25519
