// The device path parser, on any text.
#include <algorithm>
#include <string>

#include "device/device_path.h"
#include "fuzz_entry.h"

extern "C" int FUZZ_ENTRY(const std::uint8_t *data, std::size_t size) {
    const std::string text(reinterpret_cast<const char *>(data), size);
    corvane::StringArray parts;
    const int count = corvane::SplitString(text, '#', parts);
    // Even an empty text must give one part, which also keeps the subtraction below from wrapping.
    FUZZ_CHECK(count >= 1 && static_cast<std::size_t>(count) == parts.size());
    std::size_t joined = 0;
    for (std::size_t i = 0; i < parts.size(); ++i) joined += parts.at(i).size();
    // The separators between parts count too: "a#b" gives 2 + 2 - 1 = 3, its full length.
    FUZZ_CHECK(joined + parts.size() - 1 <= text.size());
    std::uint16_t vendor = 0, product = 0;
    try {
        // Only InvalidArgument counts as a refusal.
        corvane::ParseDevicePath(text, vendor, product);
    } catch (const corvane::InvalidArgument &) {}
    return 0;
}
