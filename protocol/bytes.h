#pragma once
// Little-endian fields in reports and file headers, and numbers in hex as
// messages show them.
#include <cstdint>
#include <span>
#include <string>

namespace isp {

std::uint16_t get16(std::span<const std::uint8_t> bytes, std::size_t at);
std::uint32_t get32(std::span<const std::uint8_t> bytes, std::size_t at);
void put16(std::span<std::uint8_t> bytes, std::size_t at, std::uint16_t v);
void put32(std::span<std::uint8_t> bytes, std::size_t at, std::uint32_t v);

// "0x" and v in upper-case hex, at least `digits` digits.
std::string hexText(std::uint32_t v, int digits = 8);

// Bytes as lower-case hex, two digits each (a SHA-256, a key, a key id).
std::string hex(std::span<const std::uint8_t> bytes);

}  // namespace isp
