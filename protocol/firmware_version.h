#pragma once
// A firmware's version, major.minor.patch, as a file's header names it and
// a controller says what it holds: the one version type, with its one text
// form.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>

namespace isp {

// Ordered as numbers, field by field: 1.10.0 is newer than 1.9.7.
struct FirmwareVersion {
    std::uint16_t major = 0;
    std::uint16_t minor = 0;
    std::uint16_t patch = 0;
    auto operator<=>(const FirmwareVersion &) const = default;
};

// "1.2.3"; parseVersion takes the same, each part 0..65535, and nothing else.
std::string versionText(const FirmwareVersion &version);
std::optional<FirmwareVersion> parseVersion(const std::string &text);

}  // namespace isp
