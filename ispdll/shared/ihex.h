#pragma once
// Intel HEX reader for images of the application region.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

namespace isp::ihex {

struct Image {
    std::uint32_t base = 0;          // address of data[0]
    std::vector<std::uint8_t> data;  // gaps between records are 0xFF
};

// True when bytes are Intel HEX text, whatever the file is called: the
// first thing in it is a record, or it is text with a record on some line.
bool looksLikeHex(std::span<const std::uint8_t> bytes);

// Reads records 00 (data), 01 (end), 02 and 04 (address extension); 03 and 05
// (start address) are accepted and ignored. Every byte must lie below
// `limit`, and be written once only. Returns the image or the reason with its line number.
std::variant<Image, std::string> parse(const std::string &text, std::uint32_t limit);

}  // namespace isp::ihex
