/*
 * Computes SHA-256 digests through libsodium, in one call or piece by piece; both ways start
 * libsodium before hashing.
 */
#include "protocol/sha256.h"

#include <sodium.h>

#include "protocol/sodium_start.h"

namespace isp {

namespace {

crypto_hash_sha256_state *stateOf(unsigned char *bytes) { return reinterpret_cast<crypto_hash_sha256_state *>(bytes); }

}  // namespace

Sha256 sha256(std::span<const std::uint8_t> bytes) {
    startSodium();
    Sha256 digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

Sha256Builder::Sha256Builder() {
    startSodium();
    // The header gives only a raw buffer, so this stops the build if libsodium's state would
    // outgrow or misalign it.
    static_assert(sizeof(crypto_hash_sha256_state) <= sizeof state_ && alignof(crypto_hash_sha256_state) <= 16);
    crypto_hash_sha256_init(stateOf(state_));
}

void Sha256Builder::add(std::span<const std::uint8_t> bytes) {
    crypto_hash_sha256_update(stateOf(state_), bytes.data(), bytes.size());
}

// Ends the builder's use: the state is not initialised again, so hash further data with a new
// builder.
Sha256 Sha256Builder::finish() {
    Sha256 digest{};
    crypto_hash_sha256_final(stateOf(state_), digest.data());
    return digest;
}

}  // namespace isp
