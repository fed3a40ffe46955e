#pragma once
// A forged image: bytes with the CRC-32 of others, as anyone can make one.
#include <cstdint>
#include <vector>

namespace testsupport {

// Rewrites bytes[at..at+3] so that the CRC-32 of `bytes` becomes `crc`:
// the CRC of a change is linear in its bits, so 32 free bits can cancel
// any change elsewhere.
void forgeCrc(std::vector<std::uint8_t> &bytes, std::size_t at, std::uint32_t crc);

}  // namespace testsupport
