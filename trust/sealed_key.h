#pragma once
// A secret key sealed under a passphrase: one line of text,
//   corvane-ed25519-sealed PUBLIC OPS MEM SALT NONCE SEALED
// PUBLIC the public key (64 hex digits), OPS and MEM Argon2id's limits
// (decimal), SALT 16 bytes, NONCE 24 bytes and SEALED the seed under
// XChaCha20-Poly1305 (48 bytes), each in hex. The key comes from the
// passphrase through Argon2id (libsodium's crypto_pwhash); the cipher
// authenticates the rest of the line too, so a changed public key or limit
// reads as a wrong passphrase. Neither the passphrase nor the seed is in it.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "trust/ed25519.h"

namespace isp::keys {

// No sealed key file is longer than this.
constexpr std::size_t kMaxSealedKeyFile = 512;

bool isSealed(std::span<const std::uint8_t> text);

std::string sealedKeyText(const ed25519::SecretKey &key, const std::string &passphrase);

// Why a sealed key did not open.
struct SealFailure {
    bool wrongPassphrase = false;  // the text is a sealed key; the passphrase did not open it
    std::string why;
};

std::variant<ed25519::SecretKey, SealFailure> openSealedKey(std::span<const std::uint8_t> text,
                                                            const std::string &passphrase);

// The public key a sealed key file names, read without the passphrase.
std::variant<mtp::PublicKey, std::string> sealedPublicKey(std::span<const std::uint8_t> text);

}  // namespace isp::keys
