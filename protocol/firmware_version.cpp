/*
 * Turns a version into dotted text and back. The parser walks one pointer through the text, and
 * gives nothing at the first character that does not fit.
 */
#include "protocol/firmware_version.h"

#include <charconv>

namespace isp {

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
        // Reading into a 16-bit part makes a larger number an error: "1.65536.0" is refused, not
        // wrapped to 1.0.0.
        auto [next, ec] = std::from_chars(at, end, parts[i]);
        if (ec != std::errc()) return std::nullopt;
        at = next;
    }
    if (at != end) return std::nullopt;
    return FirmwareVersion{parts[0], parts[1], parts[2]};
}

}  // namespace isp
