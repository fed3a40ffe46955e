/*
 * Turns the bytes of a file into plain text, tells whether that text is Intel HEX, and reads its
 * records into one contiguous image. The parser fills a picture of the whole address range below
 * the limit, notes beside it which line wrote each byte, and cuts out the part between the lowest
 * and highest address written. The first bad line ends the reading with a reason that names it.
 */
#include "protocol/ihex.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <sstream>

namespace isp::ihex {
namespace {

int nibble(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes the hex digits after ':'; false when the text is not hex pairs.
bool decode(const std::string &digits, std::vector<std::uint8_t> &out) {
    // An odd count would also make the loop read past the last digit.
    if (digits.size() % 2) return false;
    out.clear();
    for (std::size_t i = 0; i < digits.size(); i += 2) {
        int hi = nibble(digits[i]), lo = nibble(digits[i + 1]);
        if (hi < 0 || lo < 0) return false;
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return true;
}

std::string hexAddress(std::uint32_t a) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%04X", a);
    return buf;
}

}  // namespace

Text decodeText(std::span<const std::uint8_t> bytes) {
    auto startsWith = [&](std::initializer_list<std::uint8_t> prefix) {
        // The size is compared first, so a file shorter than the prefix just does not match.
        return bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), bytes.begin());
    };
    Text text;
    if (startsWith({0xEF, 0xBB, 0xBF})) {
        text.bytes.assign(bytes.begin() + 3, bytes.end());
        text.encoding = "UTF-8";
        return text;
    }
    bool little;
    std::size_t from = 2;
    // Without a byte-order mark the ':' is itself part of the text, so decoding starts at byte 0
    // instead of 2.
    if (startsWith({0xFF, 0xFE})) little = true;
    else if (startsWith({0xFE, 0xFF})) little = false;
    else if (startsWith({':', 0x00})) little = true, from = 0;
    else if (startsWith({0x00, ':'})) little = false, from = 0;
    else return {std::vector<std::uint8_t>(bytes.begin(), bytes.end()), "", false};
    text.encoding = little ? "UTF-16LE" : "UTF-16BE";
    text.cutShort = (bytes.size() - from) % 2 != 0;
    // An odd last byte is left out here; cutShort tells the caller about it.
    for (std::size_t i = from; i + 1 < bytes.size(); i += 2) {
        const unsigned unit = little ? bytes[i] | bytes[i + 1] << 8 : bytes[i] << 8 | bytes[i + 1];
        // A surrogate pair is two units and so becomes two 0x80 bytes.
        text.bytes.push_back(unit < 0x80 ? static_cast<std::uint8_t>(unit) : 0x80);
    }
    return text;
}

bool looksLikeHex(std::span<const std::uint8_t> bytes) {
    auto first = std::find_if(bytes.begin(), bytes.end(), [](std::uint8_t b) { return !std::isspace(b); });
    if (first != bytes.end() && *first == ':') return true;
    // Text with a record somewhere (a stray first line, say) is HEX gone
    // wrong, not a binary image.
    const bool text =
        std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return std::isprint(b) || std::isspace(b); });
    // A file with a single unprintable byte skips this loop, so a binary that happens to hold a
    // newline and a colon is not taken for HEX.
    for (std::size_t i = 0; text && i + 1 < bytes.size(); ++i)
        if (bytes[i] == '\n' && bytes[i + 1] == ':') return true;
    return false;
}

std::variant<Image, std::string> parse(const std::string &text, std::uint32_t limit) {
    std::vector<std::uint8_t> memory(limit, 0xFF);
    std::vector<int> writtenBy(limit, 0);  // the line that wrote each byte, 0 for none
    // Low starts above every valid address and high below, so the first data record sets both, and
    // low >= high at the end means no data came.
    std::uint32_t low = limit, high = 0, extension = 0;
    bool ended = false;
    std::istringstream in(text);
    std::string line;
    std::vector<std::uint8_t> rec;
    for (int number = 1; std::getline(in, line); ++number) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.empty()) continue;
        auto where = "line " + std::to_string(number) + ": ";
        if (ended) return where + "data after the end-of-file record";
        if (line[0] != ':' || !decode(line.substr(1), rec)) return where + "not an Intel HEX record";
        // Five bytes are the count, two of address, the type and the checksum. For ":0100000041BE"
        // the count is 1 and the record has 6 bytes, as it must.
        if (rec.size() < 5 || rec.size() != 5u + rec[0]) return where + "record length does not match its count";
        std::uint8_t sum = 0;
        // The checksum byte brings the sum to 0 modulo 256: 01 + 41 + BE is 0x100, which leaves 0.
        for (auto b : rec) sum = static_cast<std::uint8_t>(sum + b);
        if (sum != 0) return where + "checksum mismatch";
        const std::uint8_t count = rec[0], type = rec[3];
        const std::uint32_t offset = static_cast<std::uint32_t>(rec[1] << 8 | rec[2]);
        switch (type) {
        case 0x00: {
            // 64 bits, because an extension of 0xFFFF0000 with a high offset and a count would
            // wrap in 32 and pass the limit check.
            const std::uint64_t start = static_cast<std::uint64_t>(extension) + offset;
            // Must come before the loop and the copy, which index both vectors without a check of
            // their own.
            if (start + count > limit) return where + "data outside the application region";
            for (std::uint64_t a = start; a < start + count; ++a) {
                // A second write is refused even when it carries the same value.
                if (writtenBy[a])
                    return where + "address " + hexAddress(static_cast<std::uint32_t>(a)) +
                           " was already written by line " + std::to_string(writtenBy[a]);
                writtenBy[a] = number;
            }
            std::copy_n(rec.begin() + 4, count, memory.begin() + start);
            // An empty data record is accepted but must not stretch the image to its address.
            if (count) {
                low = std::min<std::uint32_t>(low, static_cast<std::uint32_t>(start));
                high = std::max<std::uint32_t>(high, static_cast<std::uint32_t>(start + count));
            }
            break;
        }
        case 0x01:
            if (count != 0) return where + "end-of-file record with data";
            ended = true;
            break;
        case 0x02:
        case 0x04:
            if (count != 2) return where + "address record must hold two bytes";
            // Holds for the data records that follow until the next address record. 0x1000 in a
            // type 02 record and 0x0001 in a type 04 record both give 0x10000.
            extension = static_cast<std::uint32_t>(rec[4] << 8 | rec[5]) << (type == 0x02 ? 4 : 16);
            break;
        case 0x03:
        case 0x05: break;
        default: return where + "unknown record type";
        }
    }
    if (!ended) return std::string("no end-of-file record");
    if (low >= high) return std::string("no data records");
    Image image;
    // With data at 0x40 to 0x4F and 0x60 to 0x6F, base is 0x40 and the image has 48 bytes, the
    // middle 16 of them 0xFF.
    image.base = low;
    image.data.assign(memory.begin() + low, memory.begin() + high);
    return image;
}

}  // namespace isp::ihex
