#pragma once
// The .mtp firmware file: a 32-byte header followed by the image.
// docs/firmware-format.md is the reference.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/device.h"
#include "protocol/sha256.h"

namespace isp::mtp {

constexpr std::uint8_t kMagic[4] = {'C', 'V', 'F', 'W'};
constexpr std::uint16_t kFormatVersion = 1;
constexpr std::size_t kHeaderSize = 32;
constexpr std::size_t kMaxFile = kHeaderSize + device::kAppSize;

// A firmware's version, major.minor.patch; ordered as numbers, field by field.
struct FirmwareVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t patch = 0;
    auto operator<=>(const FirmwareVersion &) const = default;
};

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

    std::uint32_t lastAddress() const { return loadAddress + static_cast<std::uint32_t>(data.size()) - 1; }
    std::uint32_t pageCount() const;
};

// The parsed image, or the reason the bytes are not an acceptable file.
using ParseResult = std::variant<Image, std::string>;

ParseResult parse(std::span<const std::uint8_t> file);
// Reads a regular file of at most kMaxFile bytes and parses it; every
// reason names the file.
ParseResult load(const char *path);

// Builds a file for data placed at loadAddress (crc filled in).
std::vector<std::uint8_t> build(std::span<const std::uint8_t> data, std::uint32_t loadAddress,
                                std::uint16_t vendorId = device::kVendorId,
                                std::uint16_t productId = device::kProductId);

}  // namespace isp::mtp
