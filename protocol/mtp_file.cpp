#include "protocol/mtp_file.h"

#include <cstdio>
#include <cstring>

#include "protocol/bytes.h"
#include "protocol/crc32.h"
#include "protocol/input_file.h"

namespace isp::mtp {

std::uint32_t Image::pageCount() const {
    if (data.empty()) return 0;
    return lastAddress() / device::kPageSize - loadAddress / device::kPageSize + 1;
}

ParseResult parse(std::span<const std::uint8_t> file) {
    if (file.empty()) return std::string("file is empty");
    if (file.size() < kHeaderSize)
        return "file is truncated: " + std::to_string(file.size()) + " bytes, the header alone is 32";
    if (std::memcmp(file.data(), kMagic, 4) != 0) return std::string("not a firmware file (wrong magic)");
    Image image;
    image.formatVersion = get16(file, 4);
    if (image.formatVersion != kFormatVersion)
        return "unsupported format version " + std::to_string(image.formatVersion);
    if (get16(file, 6) != kHeaderSize) return std::string("bad header size");
    if (crc32(file.first(24)) != get32(file, 24)) return std::string("header CRC mismatch");
    image.vendorId = get16(file, 8);
    image.productId = get16(file, 10);
    if (image.vendorId != device::kVendorId || image.productId != device::kProductId) {
        char buf[96];
        std::snprintf(buf, sizeof buf, "image is for device %04x:%04x, not %04x:%04x", image.vendorId, image.productId,
                      device::kVendorId, device::kProductId);
        return std::string(buf);
    }
    image.loadAddress = get32(file, 12);
    const std::uint32_t length = get32(file, 16);
    image.crc = get32(file, 20);
    if (length == 0) return std::string("image is empty");
    if (length > device::kAppSize || image.loadAddress > device::kAppSize - length)
        return "image of " + std::to_string(length) + " bytes at " + hexText(image.loadAddress) + " does not fit the " +
               std::to_string(device::kAppSize) + "-byte application region";
    const std::size_t body = file.size() - kHeaderSize;
    if (body < length)
        return "file is truncated: image of " + std::to_string(length) + " bytes, " + std::to_string(body) + " present";
    if (body > length) return "file has " + std::to_string(body - length) + " bytes after the image";
    auto data = file.subspan(kHeaderSize, length);
    if (crc32(data) != image.crc)
        return "image CRC mismatch: header says " + hexText(image.crc) + ", data has " + hexText(crc32(data));
    image.data.assign(data.begin(), data.end());
    image.sha256 = sha256(data);
    return image;
}

ParseResult load(const char *path) {
    if (path == nullptr || *path == '\0') return std::string("no file name given");
    auto bytes = readInputFile(path, kMaxFile);
    if (auto *why = std::get_if<std::string>(&bytes)) return *why;
    auto result = parse(std::get<std::vector<std::uint8_t>>(bytes));
    if (auto *why = std::get_if<std::string>(&result)) return std::string(path) + ": " + *why;
    return result;
}

std::vector<std::uint8_t> build(std::span<const std::uint8_t> data, std::uint32_t loadAddress, std::uint16_t vendorId,
                                std::uint16_t productId) {
    std::vector<std::uint8_t> out(kHeaderSize);
    std::memcpy(out.data(), kMagic, 4);
    put16(out, 4, kFormatVersion);
    put16(out, 6, kHeaderSize);
    put16(out, 8, vendorId);
    put16(out, 10, productId);
    put32(out, 12, loadAddress);
    put32(out, 16, static_cast<std::uint32_t>(data.size()));
    put32(out, 20, crc32(data));
    put32(out, 24, crc32(std::span(out).first(24)));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

}  // namespace isp::mtp
