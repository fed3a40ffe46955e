/*
 * Converts firmware files to an Image and back. load() fetches the bytes and hands them to
 * parse(), which checks the magic and lets the format field choose parse1() or parse2(); both
 * check their header CRC before readShared() uses the common fields, then check the image bytes
 * against the header. In the other direction build() and build2() start from header(), fill in
 * what their format adds and append the image, and appendSignature() extends a format 2 file.
 * Signature blocks are only cut out here, not verified. A refusal comes back as text.
 */
#include "protocol/mtp_file.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "protocol/bytes.h"
#include "protocol/crc32.h"
#include "protocol/input_file.h"

namespace isp::mtp {

// Counts the pages the image touches, not its size in pages: 10 bytes at address 60 end at 69, so
// 69 / 64 - 60 / 64 + 1 gives 2. Empty data leaves first, since lastAddress() would lie before
// loadAddress.
std::uint32_t Image::pageCount() const {
    if (data.empty()) return 0;
    return lastAddress() / device::kPageSize - loadAddress / device::kPageSize + 1;
}

namespace {

// Where each field of the header lies, as docs/firmware-format.md's tables
// give it; the reader and the writer both go by it.
namespace at {
constexpr std::size_t kMagic = 0;         // 4 bytes, "CVFW"
constexpr std::size_t kFormat = 4;        // 2
constexpr std::size_t kHeaderSize = 6;    // 2
constexpr std::size_t kVendorId = 8;      // 2
constexpr std::size_t kProductId = 10;    // 2
constexpr std::size_t kLoadAddress = 12;  // 4
constexpr std::size_t kLength = 16;       // 4
constexpr std::size_t kImageCrc = 20;     // 4
constexpr std::size_t kHeaderCrc1 = 24;   // format 1: 4, CRC-32 of bytes 0 to 23
// Shares offset 24 with kHeaderCrc1, so the format must be known before either is read.
constexpr std::size_t kMajor = 24;        // format 2: 2 each
constexpr std::size_t kMinor = 26;
constexpr std::size_t kPatch = 28;
constexpr std::size_t kBoard = 30;                     // 2
constexpr std::size_t kSha256 = 32;                    // 32
constexpr std::size_t kReserved2 = 64;                 // 12, each 0
// 80 - 4 = 76, which is also how many bytes the CRC covers and where the reserved bytes end.
constexpr std::size_t kHeaderCrc2 = kHeaderSize2 - 4;  // 4, CRC-32 of the bytes before it
// In a signature block.
constexpr std::size_t kKeyId = 0;
// Offsets count from the start of a block: 8 here, 40 for the signature, which ends at 104.
constexpr std::size_t kPublicKey = kKeyId + kKeyIdSize;
constexpr std::size_t kSignature = kPublicKey + kPublicKeySize;
}  // namespace at

std::optional<std::string> checkTarget(const Image &image) {
    if (image.vendorId == device::kVendorId && image.productId == device::kProductId) return std::nullopt;
    char buf[96];
    std::snprintf(buf, sizeof buf, "image is for device %04x:%04x, not %04x:%04x", image.vendorId, image.productId,
                  device::kVendorId, device::kProductId);
    return std::string(buf);
}

// What both formats say in header bytes 8 to 23, once the format's own
// header checks passed: the target, the image's place, length and CRC-32,
// and that the file holds the image. Returns the length.
std::variant<std::uint32_t, std::string> readShared(std::span<const std::uint8_t> file, std::size_t headerSize,
                                                    Image &image) {
    image.vendorId = get16(file, at::kVendorId);
    image.productId = get16(file, at::kProductId);
    if (auto why = checkTarget(image)) return *why;
    image.crc = get32(file, at::kImageCrc);
    image.loadAddress = get32(file, at::kLoadAddress);
    const std::uint32_t length = get32(file, at::kLength);
    if (length == 0) return std::string("image is empty");
    // Length is tested first so that the subtraction cannot wrap; adding address and length
    // instead could overflow 32 bits. With kAppSize 15744, 64 bytes may start at 15680 at the
    // latest.
    if (length > device::kAppSize || image.loadAddress > device::kAppSize - length)
        return "image of " + std::to_string(length) + " bytes at " + hexText(image.loadAddress) + " does not fit the " +
               std::to_string(device::kAppSize) + "-byte application region";
    // Callers have made sure the file holds the header, so this does not wrap. Bytes beyond length
    // are left to them, since only format 2 allows any.
    const std::size_t body = file.size() - headerSize;
    if (body < length)
        return "file is truncated: image of " + std::to_string(length) + " bytes, " + std::to_string(body) + " present";
    return length;
}

Sha256 sha256Field(std::span<const std::uint8_t> file) {
    Sha256 said{};
    std::copy_n(file.begin() + at::kSha256, said.size(), said.begin());
    return said;
}

std::optional<std::string> checkCrc(std::span<const std::uint8_t> data, std::uint32_t crc) {
    if (crc32(data) == crc) return std::nullopt;
    return "image CRC mismatch: header says " + hexText(crc) + ", data has " + hexText(crc32(data));
}

ParseResult parse1(std::span<const std::uint8_t> file, Image image) {
    if (get16(file, at::kHeaderSize) != kHeaderSize) return std::string("bad header size");
    if (crc32(file.first(at::kHeaderCrc1)) != get32(file, at::kHeaderCrc1)) return std::string("header CRC mismatch");
    auto place = readShared(file, kHeaderSize, image);
    if (auto *why = std::get_if<std::string>(&place)) return *why;
    const std::uint32_t length = std::get<std::uint32_t>(place);
    const std::size_t body = file.size() - kHeaderSize;
    // readShared() has ensured body is at least length. Format 1 ends with its image, so even one
    // extra byte is refused.
    if (body > length) return "file has " + std::to_string(body - length) + " bytes after the image";
    auto data = file.subspan(kHeaderSize, length);
    if (auto why = checkCrc(data, image.crc)) return *why;
    image.data.assign(data.begin(), data.end());
    image.sha256 = sha256(data);
    return image;
}

ParseResult parse2(std::span<const std::uint8_t> file, Image image) {
    // parse() promised only 32 bytes, while the fields and CRC here reach to byte 79.
    if (file.size() < kHeaderSize2)
        return "file is truncated: " + std::to_string(file.size()) + " bytes, the format 2 header alone is " +
               std::to_string(kHeaderSize2);
    if (get16(file, at::kHeaderSize) != kHeaderSize2) return std::string("bad header size");
    if (crc32(file.first(at::kHeaderCrc2)) != get32(file, at::kHeaderCrc2)) return std::string("header CRC mismatch");
    for (std::size_t i = at::kReserved2; i < at::kHeaderCrc2; ++i)
        if (file[i] != 0) return "header byte " + std::to_string(i) + " is reserved and must be 0";
    auto place = readShared(file, kHeaderSize2, image);
    if (auto *why = std::get_if<std::string>(&place)) return *why;
    const std::uint32_t length = std::get<std::uint32_t>(place);
    const std::size_t tail = file.size() - kHeaderSize2 - length;
    // Nothing in the header counts the blocks, so their number follows from the file size: 208
    // bytes are two, 0 is an unsigned file, 100 is refused.
    if (tail % kSignatureSize != 0)
        return "file has " + std::to_string(tail) + " bytes after the image: not a whole number of " +
               std::to_string(kSignatureSize) + "-byte signature blocks";
    if (tail / kSignatureSize > kMaxSignatures)
        return "file carries " + std::to_string(tail / kSignatureSize) + " signatures, at most " +
               std::to_string(kMaxSignatures) + " are read";
    image.version = FirmwareVersion{get16(file, at::kMajor), get16(file, at::kMinor), get16(file, at::kPatch)};
    image.board = get16(file, at::kBoard);
    auto data = file.subspan(kHeaderSize2, length);
    if (auto why = checkCrc(data, image.crc)) return *why;
    image.sha256 = sha256(data);
    if (!std::equal(image.sha256.begin(), image.sha256.end(), file.begin() + at::kSha256))
        return "image SHA-256 mismatch: header says " + hex(sha256Field(file)) + ", data has " + hex(image.sha256);
    image.data.assign(data.begin(), data.end());
    // Header and image without the blocks, so appending another signature leaves what earlier ones
    // cover unchanged.
    const auto covered = file.first(kHeaderSize2 + length);
    image.signedBytes.assign(covered.begin(), covered.end());
    // The tail is a whole number of blocks, so this ends exactly at the file's end and no copy
    // runs past it. After a 1000-byte image the blocks start at 1080, 1184 and so on.
    for (std::size_t block = kHeaderSize2 + length; block < file.size(); block += kSignatureSize) {
        Signature sig;
        std::copy_n(file.begin() + block + at::kKeyId, kKeyIdSize, sig.keyId.begin());
        std::copy_n(file.begin() + block + at::kPublicKey, kPublicKeySize, sig.publicKey.begin());
        std::copy_n(file.begin() + block + at::kSignature, kSignatureBytes, sig.bytes.begin());
        image.signatures.push_back(sig);
    }
    return image;
}

}  // namespace

ParseResult parse(std::span<const std::uint8_t> file) {
    if (file.empty()) return std::string("file is empty");
    // The shorter of the two headers, enough for the magic and the format field; parse2() asks for
    // its own size.
    if (file.size() < kHeaderSize)
        return "file is truncated: " + std::to_string(file.size()) + " bytes, the header alone is 32";
    if (std::memcmp(file.data() + at::kMagic, kMagic, sizeof kMagic) != 0)
        return std::string("not a firmware file (wrong magic)");
    Image image;
    image.formatVersion = get16(file, at::kFormat);
    if (image.formatVersion == kFormatVersion) return parse1(file, std::move(image));
    if (image.formatVersion == kFormatVersion2) return parse2(file, std::move(image));
    return "unsupported format version " + std::to_string(image.formatVersion);
}

ParseResult load(const char *path, std::vector<std::uint8_t> *file) {
    if (path == nullptr || *path == '\0') return std::string("no file name given");
    auto bytes = readInputFile(path, kMaxFile);
    if (auto *why = std::get_if<std::string>(&bytes)) return *why;
    auto result = parse(std::get<std::vector<std::uint8_t>>(bytes));
    // parse() knows no path, so it is added here; readInputFile() already put it in its reasons.
    if (auto *why = std::get_if<std::string>(&result)) return std::string(path) + ": " + *why;
    // Moved only after success: on a refusal *file keeps what it had. The image holds its own
    // copies, so it does not depend on these bytes.
    if (file) *file = std::move(std::get<std::vector<std::uint8_t>>(bytes));
    return result;
}

namespace {

// A header of this format and size with the fields both formats share
// (bytes 0 to 23) filled in, the rest 0.
std::vector<std::uint8_t> header(std::uint16_t format, std::size_t size, std::span<const std::uint8_t> data,
                                 std::uint32_t loadAddress, std::uint16_t vendorId, std::uint16_t productId) {
    // Starts as zeros, which leaves the reserved bytes as parse2() demands them.
    std::vector<std::uint8_t> out(size);
    std::memcpy(out.data() + at::kMagic, kMagic, sizeof kMagic);
    put16(out, at::kFormat, format);
    put16(out, at::kHeaderSize, static_cast<std::uint16_t>(size));
    put16(out, at::kVendorId, vendorId);
    put16(out, at::kProductId, productId);
    put32(out, at::kLoadAddress, loadAddress);
    put32(out, at::kLength, static_cast<std::uint32_t>(data.size()));
    put32(out, at::kImageCrc, crc32(data));
    return out;
}

}  // namespace

std::vector<std::uint8_t> build(std::span<const std::uint8_t> data, std::uint32_t loadAddress, std::uint16_t vendorId,
                                std::uint16_t productId) {
    // Nothing is checked here: parse() will refuse the result if data is empty or does not fit the
    // application region at loadAddress, or if the ids are not this device's.
    auto out = header(kFormatVersion, kHeaderSize, data, loadAddress, vendorId, productId);
    put32(out, at::kHeaderCrc1, crc32(std::span(out).first(at::kHeaderCrc1)));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

std::vector<std::uint8_t> build2(std::span<const std::uint8_t> data, std::uint32_t loadAddress, FirmwareVersion version,
                                 std::uint16_t board, std::uint16_t vendorId, std::uint16_t productId) {
    auto out = header(kFormatVersion2, kHeaderSize2, data, loadAddress, vendorId, productId);
    put16(out, at::kMajor, version.major);
    put16(out, at::kMinor, version.minor);
    put16(out, at::kPatch, version.patch);
    put16(out, at::kBoard, board);
    const Sha256 digest = sha256(data);
    std::copy(digest.begin(), digest.end(), out.begin() + at::kSha256);
    // Last of the header steps, since it covers every field written above; the image is appended
    // after it and is covered by its own CRC and digest.
    put32(out, at::kHeaderCrc2, crc32(std::span(out).first(at::kHeaderCrc2)));
    out.insert(out.end(), data.begin(), data.end());
    return out;
}

// The order must match the block offsets in at. The header stays as it is, as its length counts
// the image alone; a ninth block would make parse() refuse the file.
void appendSignature(std::vector<std::uint8_t> &file, const Signature &signature) {
    file.insert(file.end(), signature.keyId.begin(), signature.keyId.end());
    file.insert(file.end(), signature.publicKey.begin(), signature.publicKey.end());
    file.insert(file.end(), signature.bytes.begin(), signature.bytes.end());
}

}  // namespace isp::mtp
