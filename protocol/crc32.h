#pragma once
#include <cstdint>
#include <span>

namespace isp {

// CRC-32 (IEEE 802.3, reflected, as zlib). Pass a previous result as `crc`
// to continue over more data.
std::uint32_t crc32(std::span<const std::uint8_t> data, std::uint32_t crc = 0);

}  // namespace isp
