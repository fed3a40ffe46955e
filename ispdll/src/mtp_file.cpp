/*
 * Turns firmware files into images and back. A file is a 32-byte little-endian header followed by
 * the image and nothing else, with one CRC over the header's first 24 bytes and another over the
 * image. load() reads the bytes and hands them to parse(), which returns either the image or the
 * first reason to refuse it; build() lays out the same header from given data.
 */
#include "mtp_file.h"

#include <cstdio>
#include <cstring>

#include "crc32.h"
#include "input_file.h"

namespace isp::mtp {
namespace {

std::uint16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}

std::uint32_t le32(std::span<const std::uint8_t> b, std::size_t at) {
    return le16(b, at) | (static_cast<std::uint32_t>(le16(b, at + 2)) << 16);
}

// Writes the low byte first into space that out must already have; it does not grow the vector.
void putLe(std::vector<std::uint8_t> &out, std::size_t at, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out[at + i] = static_cast<std::uint8_t>(v >> (8 * i));
}

std::string hex(std::uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

}  // namespace

std::uint32_t Image::pageCount() const {
    // An empty image has no last address to count from. Otherwise this counts the pages touched,
    // not size / 64: bytes 60 to 67 lie in pages 0 and 1, so 1 - 0 + 1 = 2.
    if (data.empty()) return 0;
    return lastAddress() / 64 - loadAddress / 64 + 1;
}

ParseResult parse(std::span<const std::uint8_t> file) {
    if (file.empty()) return std::string("file is empty");
    if (file.size() < kHeaderSize)
        return "file is truncated: " + std::to_string(file.size()) + " bytes, the header alone is 32";
    if (std::memcmp(file.data(), kMagic, 4) != 0) return std::string("not a firmware file (wrong magic)");
    Image image;
    image.formatVersion = le16(file, 4);
    if (image.formatVersion != kFormatVersion)
        return "unsupported format version " + std::to_string(image.formatVersion);
    if (le16(file, 6) != kHeaderSize) return std::string("bad header size");
    // The version and header size come first, so a file of another format is reported as that and
    // not as a damaged header.
    if (crc32(file.first(24)) != le32(file, 24)) return std::string("header CRC mismatch");
    image.vendorId = le16(file, 8);
    image.productId = le16(file, 10);
    if (image.vendorId != kTargetVendor || image.productId != kTargetProduct) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "image is for device %04x:%04x, not %04x:%04x", image.vendorId,
                      image.productId, kTargetVendor, kTargetProduct);
        return std::string(buf);
    }
    image.loadAddress = le32(file, 12);
    const std::uint32_t length = le32(file, 16);
    image.crc = le32(file, 20);
    if (length == 0) return std::string("image is empty");
    // Compared by subtraction, since loadAddress + length could wrap in 32 bits. The length test
    // must come first to keep the difference from wrapping too: 15700 bytes leave room for a load
    // address of at most 44.
    if (length > kMaxImage || image.loadAddress > kMaxImage - length)
        return "image of " + std::to_string(length) + " bytes at " + hex(image.loadAddress) +
               " does not fit the 15744-byte application region";
    const std::size_t body = file.size() - kHeaderSize;
    if (body < length)
        return "file is truncated: image of " + std::to_string(length) + " bytes, " +
               std::to_string(body) + " present";
    if (body > length) return "file has " + std::to_string(body - length) + " bytes after the image";
    auto data = file.subspan(kHeaderSize, length);
    if (crc32(data) != image.crc)
        return "image CRC mismatch: header says " + hex(image.crc) + ", data has " + hex(crc32(data));
    image.data.assign(data.begin(), data.end());
    return image;
}

ParseResult load(const char *path) {
    if (path == nullptr || *path == '\0') return std::string("no file name given");
    auto bytes = readInputFile(path, kMaxFile);
    if (auto *why = std::get_if<std::string>(&bytes)) return *why;
    auto result = parse(std::get<std::vector<std::uint8_t>>(bytes));
    // parse() knows no file name, so its reasons get the path here; a reason from readInputFile()
    // is passed on as it came.
    if (auto *why = std::get_if<std::string>(&result)) return std::string(path) + ": " + *why;
    return result;
}

// Takes address, ids and size as given; whether they suit the target is judged only in parse().
std::vector<std::uint8_t> build(std::span<const std::uint8_t> data, std::uint32_t loadAddress,
                                std::uint16_t vendorId, std::uint16_t productId) {
    std::vector<std::uint8_t> out(kHeaderSize);
    std::memcpy(out.data(), kMagic, 4);
    putLe(out, 4, kFormatVersion, 2);
    putLe(out, 6, kHeaderSize, 2);
    putLe(out, 8, vendorId, 2);
    putLe(out, 10, productId, 2);
    putLe(out, 12, loadAddress, 4);
    putLe(out, 16, static_cast<std::uint32_t>(data.size()), 4);
    // The data CRC has to be in place before the header CRC is taken, because it lies within the
    // 24 bytes that one covers.
    putLe(out, 20, crc32(data), 4);
    putLe(out, 24, crc32(std::span(out).first(24)), 4);
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace isp::mtp
