/*
 * Reads and writes little-endian integers at a byte offset, and renders numbers and byte strings
 * as hex. The 32-bit functions are two 16-bit ones, low half first. Offsets are not checked here,
 * so the caller must know that the two or four bytes from `at` exist.
 */
#include "protocol/bytes.h"

#include <cstdio>

namespace isp {

std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at) {
    return static_cast<std::uint16_t>(bytes[at] | (bytes[at + 1] << 8));
}

std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t at) {
    // The high half is widened before its shift, which keeps bit 31 out of signed arithmetic.
    return static_cast<std::uint32_t>(get16(bytes, at)) | (static_cast<std::uint32_t>(get16(bytes, at + 2)) << 16);
}

void put16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t v) {
    bytes[at] = static_cast<std::uint8_t>(v);
    bytes[at + 1] = static_cast<std::uint8_t>(v >> 8);
}

void put32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t v) {
    put16(bytes, at, static_cast<std::uint16_t>(v));
    put16(bytes, at + 2, static_cast<std::uint16_t>(v >> 16));
}

std::string hexText(std::uint32_t v, int digits) {
    char buf[16];
    // The width is a minimum: hexText(0x1F, 4) gives "0x001F", while 0x12345 keeps its five
    // digits.
    std::snprintf(buf, sizeof buf, "0x%0*X", digits, v);
    return buf;
}

std::string hex(std::span<const std::uint8_t> bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += kDigits[byte >> 4];
        text += kDigits[byte & 0x0F];
    }
    return text;
}

}  // namespace isp
