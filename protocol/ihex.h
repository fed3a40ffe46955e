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

// A file's bytes as the text they hold. A UTF-8 byte-order mark is dropped;
// UTF-16 in either byte order, recognised by its byte-order mark or, without
// one, by a record mark ':' as its first character, becomes its ASCII, each
// character beyond ASCII turned into 0x80 (which no record holds, so that
// the reader names its line). Anything else is taken as it is.
struct Text {
    std::vector<std::uint8_t> bytes;
    const char *encoding = "";  // "" for bytes taken as they are, else "UTF-8", "UTF-16LE", "UTF-16BE"
    bool cutShort = false;      // UTF-16 with an odd number of bytes
};
Text decodeText(std::span<const std::uint8_t> bytes);

// True when bytes are Intel HEX text, whatever the file is called: the
// first thing in it is a record, or it is text with a record on some line.
bool looksLikeHex(std::span<const std::uint8_t> bytes);

// Reads records 00 (data), 01 (end), 02 and 04 (address extension); 03 and 05
// (start address) are accepted and ignored. Every byte must lie below
// `limit`, and be written once only. Returns the image or the reason with its line number.
std::variant<Image, std::string> parse(const std::string &text, std::uint32_t limit);

}  // namespace isp::ihex
