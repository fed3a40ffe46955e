#pragma once
// The .mtp firmware file. Format 1: a 32-byte header followed by the image.
// Format 2: an 80-byte header (format 1's fields, the firmware's version,
// the board it is for and the image's SHA-256), the image, then zero or more
// signature blocks. docs/firmware-format.md is the reference.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/device.h"
#include "protocol/firmware_version.h"
#include "protocol/sha256.h"

namespace isp::mtp {

constexpr std::uint8_t kMagic[4] = {'C', 'V', 'F', 'W'};
constexpr std::uint16_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 32;
constexpr std::uint16_t kFormatVersion2 = 2;
constexpr std::size_t kHeaderSize2 = 80;
// A signature block: the key id, the Ed25519 public key, the signature.
constexpr std::size_t kKeyIdSize = 8;
constexpr std::size_t kPublicKeySize = 32;
constexpr std::size_t kSignatureBytes = 64;
constexpr std::size_t kSignatureSize = kKeyIdSize + kPublicKeySize + kSignatureBytes;  // 104
constexpr std::size_t kMaxSignatures = 8;
// The largest file of any format: format 2 with the most signatures.
constexpr std::size_t kMaxFile = kHeaderSize2 + device::kAppSize + kMaxSignatures * kSignatureSize;

using KeyId = std::array<std::uint8_t, kKeyIdSize>;
using PublicKey = std::array<std::uint8_t, kPublicKeySize>;

// One signature block as the file holds it; whether it holds, and whether
// its key is trusted, is asked elsewhere (trust/signature_check.h).
struct Signature {
    KeyId keyId{};
    PublicKey publicKey{};
    std::array<std::uint8_t, kSignatureBytes> bytes{};
};

// The version a format 2 header names (protocol/firmware_version.h).
using isp::FirmwareVersion;
using isp::parseVersion;
using isp::versionText;

struct Image {
    std::uint16_t formatVersion = kFormatVersion;
    std::uint16_t vendorId = device::kVendorId;
    std::uint16_t productId = device::kProductId;
    std::uint32_t loadAddress = 0;  // within the application region
    std::uint32_t crc = 0;          // CRC-32 of data
    std::vector<std::uint8_t> data;
    // Format 2 only: what the header says the image is and is for.
    std::optional<FirmwareVersion> version;  // none in a format 1 file
    std::uint16_t board = 0;                 // 0: any board
    Sha256 sha256{};                         // of data, in every format
    // Format 2 only: the bytes every signature covers (the header and the
    // image), and the signature blocks in file order.
    std::vector<std::uint8_t> signedBytes;
    std::vector<Signature> signatures;

    std::uint32_t lastAddress() const { return loadAddress + static_cast<std::uint32_t>(data.size()) - 1; }
    std::uint32_t pageCount() const;
};

// The parsed image, or the reason the bytes are not an acceptable file.
using ParseResult = std::variant<Image, std::string>;

ParseResult parse(std::span<const std::uint8_t> file);
// Reads a regular file of at most kMaxFile bytes and parses it; every
// reason names the file. *file, when given, gets the bytes read.
ParseResult load(const char *path, std::vector<std::uint8_t> *file = nullptr);

// Builds a format 1 file for data placed at loadAddress (crc filled in).
std::vector<std::uint8_t> build(std::span<const std::uint8_t> data, std::uint32_t loadAddress,
                                std::uint16_t vendorId = device::kVendorId,
                                std::uint16_t productId = device::kProductId);

// Builds an unsigned format 2 file: the header (CRCs and SHA-256 filled in)
// and the image.
std::vector<std::uint8_t> build2(std::span<const std::uint8_t> data, std::uint32_t loadAddress, FirmwareVersion version,
                                 std::uint16_t board = 0, std::uint16_t vendorId = device::kVendorId,
                                 std::uint16_t productId = device::kProductId);

// Appends one signature block to a format 2 file (its signature made over
// the file's signed bytes by the caller).
void appendSignature(std::vector<std::uint8_t> &file, const Signature &signature);

}  // namespace isp::mtp
