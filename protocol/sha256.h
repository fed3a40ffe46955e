#pragma once
// SHA-256, as both ends of the link compute it: the host over a firmware
// file's image, the controller over the region it holds. libsodium does the
// hashing, behind this header: who includes it gets no libsodium.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "protocol/bytes.h"  // hex(), which a digest is shown with

namespace isp {

using Sha256 = std::array<std::uint8_t, 32>;

Sha256 sha256(std::span<const std::uint8_t> bytes);

// For building a hash over several pieces (a region read page by page).
class Sha256Builder {
public:
    Sha256Builder();
    void add(std::span<const std::uint8_t> bytes);
    Sha256 finish();

private:
    // libsodium's crypto_hash_sha256_state, kept here unnamed (sha256.cpp
    // checks that it fits).
    alignas(16) unsigned char state_[128];
};

}  // namespace isp
