#include "protocol/sha256.h"

namespace isp {

namespace {

// sodium_init() may be called any number of times, from any thread; it picks
// the fastest implementation of each primitive for this processor.
void initSodium() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

}  // namespace

Sha256 sha256(std::span<const std::uint8_t> bytes) {
    initSodium();
    Sha256 digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return digest;
}

Sha256Builder::Sha256Builder() {
    initSodium();
    crypto_hash_sha256_init(&state_);
}

void Sha256Builder::add(std::span<const std::uint8_t> bytes) {
    crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
}

Sha256 Sha256Builder::finish() {
    Sha256 digest{};
    crypto_hash_sha256_final(&state_, digest.data());
    return digest;
}

}  // namespace isp
