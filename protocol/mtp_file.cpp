#include "protocol/mtp_file.h"

#include <algorithm>
#include <charconv>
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

namespace {

std::optional<std::string> checkTarget(const Image &image) {
    if (image.vendorId == device::kVendorId && image.productId == device::kProductId) return std::nullopt;
    char buf[96];
    std::snprintf(buf, sizeof buf, "image is for device %04x:%04x, not %04x:%04x", image.vendorId, image.productId,
                  device::kVendorId, device::kProductId);
    return std::string(buf);
}

// What both formats say in header bytes 8..23, once the format's own
// header checks passed: the target, the image's place, length and CRC-32,
// and that the file holds the image. Returns the length.
std::variant<std::uint32_t, std::string> readShared(std::span<const std::uint8_t> file, std::size_t headerSize,
                                                    Image &image) {
    image.vendorId = get16(file, 8);
    image.productId = get16(file, 10);
    if (auto why = checkTarget(image)) return *why;
    image.crc = get32(file, 20);
    image.loadAddress = get32(file, 12);
    const std::uint32_t length = get32(file, 16);
    if (length == 0) return std::string("image is empty");
    if (length > device::kAppSize || image.loadAddress > device::kAppSize - length)
        return "image of " + std::to_string(length) + " bytes at " + hexText(image.loadAddress) + " does not fit the " +
               std::to_string(device::kAppSize) + "-byte application region";
    const std::size_t body = file.size() - headerSize;
    if (body < length)
        return "file is truncated: image of " + std::to_string(length) + " bytes, " + std::to_string(body) + " present";
    return length;
}

Sha256 sha256Field(std::span<const std::uint8_t> file) {
    Sha256 said{};
    std::copy_n(file.begin() + 32, said.size(), said.begin());
    return said;
}

std::optional<std::string> checkCrc(std::span<const std::uint8_t> data, std::uint32_t crc) {
    if (crc32(data) == crc) return std::nullopt;
    return "image CRC mismatch: header says " + hexText(crc) + ", data has " + hexText(crc32(data));
}

ParseResult parse1(std::span<const std::uint8_t> file, Image image) {
    if (get16(file, 6) != kHeaderSize) return std::string("bad header size");
    if (crc32(file.first(24)) != get32(file, 24)) return std::string("header CRC mismatch");
    auto place = readShared(file, kHeaderSize, image);
    if (auto *why = std::get_if<std::string>(&place)) return *why;
    const std::uint32_t length = std::get<std::uint32_t>(place);
    const std::size_t body = file.size() - kHeaderSize;
    if (body > length) return "file has " + std::to_string(body - length) + " bytes after the image";
    auto data = file.subspan(kHeaderSize, length);
    if (auto why = checkCrc(data, image.crc)) return *why;
    image.data.assign(data.begin(), data.end());
    image.sha256 = sha256(data);
    return image;
}

ParseResult parse2(std::span<const std::uint8_t> file, Image image) {
    if (file.size() < kHeaderSize2)
        return "file is truncated: " + std::to_string(file.size()) + " bytes, the format 2 header alone is " +
               std::to_string(kHeaderSize2);
    if (get16(file, 6) != kHeaderSize2) return std::string("bad header size");
    if (crc32(file.first(kHeaderSize2 - 4)) != get32(file, kHeaderSize2 - 4))
        return std::string("header CRC mismatch");
    for (std::size_t at = 64; at < kHeaderSize2 - 4; ++at)
        if (file[at] != 0) return "header byte " + std::to_string(at) + " is reserved and must be 0";
    auto place = readShared(file, kHeaderSize2, image);
    if (auto *why = std::get_if<std::string>(&place)) return *why;
    const std::uint32_t length = std::get<std::uint32_t>(place);
    const std::size_t tail = file.size() - kHeaderSize2 - length;
    if (tail % kSignatureSize != 0)
        return "file has " + std::to_string(tail) + " bytes after the image: not a whole number of " +
               std::to_string(kSignatureSize) + "-byte signature blocks";
    if (tail / kSignatureSize > kMaxSignatures)
        return "file carries " + std::to_string(tail / kSignatureSize) + " signatures, at most " +
               std::to_string(kMaxSignatures) + " are read";
    image.version = FirmwareVersion{get16(file, 24), get16(file, 26), get16(file, 28)};
    image.board = get16(file, 30);
    auto data = file.subspan(kHeaderSize2, length);
    if (auto why = checkCrc(data, image.crc)) return *why;
    image.sha256 = sha256(data);
    if (!std::equal(image.sha256.begin(), image.sha256.end(), file.begin() + 32))
        return "image SHA-256 mismatch: header says " + hex(sha256Field(file)) + ", data has " + hex(image.sha256);
    image.data.assign(data.begin(), data.end());
    const auto covered = file.first(kHeaderSize2 + length);
    image.signedBytes.assign(covered.begin(), covered.end());
    for (std::size_t at = kHeaderSize2 + length; at < file.size(); at += kSignatureSize) {
        Signature sig;
        std::copy_n(file.begin() + at, kKeyIdSize, sig.keyId.begin());
        std::copy_n(file.begin() + at + kKeyIdSize, kPublicKeySize, sig.publicKey.begin());
        std::copy_n(file.begin() + at + kKeyIdSize + kPublicKeySize, kSignatureBytes, sig.bytes.begin());
        image.signatures.push_back(sig);
    }
    return image;
}

}  // namespace

ParseResult parse(std::span<const std::uint8_t> file) {
    if (file.empty()) return std::string("file is empty");
    if (file.size() < kHeaderSize)
        return "file is truncated: " + std::to_string(file.size()) + " bytes, the header alone is 32";
    if (std::memcmp(file.data(), kMagic, 4) != 0) return std::string("not a firmware file (wrong magic)");
    Image image;
    image.formatVersion = get16(file, 4);
    if (image.formatVersion == kFormatVersion) return parse1(file, std::move(image));
    if (image.formatVersion == kFormatVersion2) return parse2(file, std::move(image));
    return "unsupported format version " + std::to_string(image.formatVersion);
}

ParseResult load(const char *path) {
    if (path == nullptr || *path == '\0') return std::string("no file name given");
    auto bytes = readInputFile(path, kMaxFile);
    if (auto *why = std::get_if<std::string>(&bytes)) return *why;
    auto result = parse(std::get<std::vector<std::uint8_t>>(bytes));
    if (auto *why = std::get_if<std::string>(&result)) return std::string(path) + ": " + *why;
    return result;
}

namespace {

// A header of this format and size with the fields both formats share
// (bytes 0 to 23) filled in, the rest 0.
std::vector<std::uint8_t> header(std::uint16_t format, std::size_t size, std::span<const std::uint8_t> data,
                                 std::uint32_t loadAddress, std::uint16_t vendorId, std::uint16_t productId) {
    std::vector<std::uint8_t> out(size);
    std::memcpy(out.data(), kMagic, 4);
    put16(out, 4, format);
    put16(out, 6, static_cast<std::uint16_t>(size));
    put16(out, 8, vendorId);
    put16(out, 10, productId);
    put32(out, 12, loadAddress);
    put32(out, 16, static_cast<std::uint32_t>(data.size()));
    put32(out, 20, crc32(data));
    return out;
}

}  // namespace

std::vector<std::uint8_t> build(std::span<const std::uint8_t> data, std::uint32_t loadAddress, std::uint16_t vendorId,
                                std::uint16_t productId) {
    auto out = header(kFormatVersion, kHeaderSize, data, loadAddress, vendorId, productId);
    put32(out, 24, crc32(std::span(out).first(24)));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<std::uint8_t> build2(std::span<const std::uint8_t> data, std::uint32_t loadAddress,
                                 FirmwareVersion version, std::uint16_t board, std::uint16_t vendorId,
                                 std::uint16_t productId) {
    auto out = header(kFormatVersion2, kHeaderSize2, data, loadAddress, vendorId, productId);
    put16(out, 24, version.major);
    put16(out, 26, version.minor);
    put16(out, 28, version.patch);
    put16(out, 30, board);
    const Sha256 digest = sha256(data);
    std::copy(digest.begin(), digest.end(), out.begin() + 32);
    put32(out, kHeaderSize2 - 4, crc32(std::span(out).first(kHeaderSize2 - 4)));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

void appendSignature(std::vector<std::uint8_t> &file, const Signature &signature) {
    file.insert(file.end(), signature.keyId.begin(), signature.keyId.end());
    file.insert(file.end(), signature.publicKey.begin(), signature.publicKey.end());
    file.insert(file.end(), signature.bytes.begin(), signature.bytes.end());
}

std::string versionText(const FirmwareVersion &version) {
    return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.patch);
}

std::optional<FirmwareVersion> parseVersion(const std::string &text) {
    std::uint16_t parts[3] = {};
    const char *at = text.data();
    const char *end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (i > 0) {
            if (at == end || *at != '.') return std::nullopt;
            ++at;
        }
        // Digits only: from_chars would take no sign, but say it plainly.
        if (at == end || *at < '0' || *at > '9') return std::nullopt;
        auto [next, ec] = std::from_chars(at, end, parts[i]);
        if (ec != std::errc()) return std::nullopt;
        at = next;
    }
    if (at != end) return std::nullopt;
    return FirmwareVersion{parts[0], parts[1], parts[2]};
}

}  // namespace isp::mtp
