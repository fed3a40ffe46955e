// The Intel HEX reader, on any text.
#include <string>
#include <variant>

#include "fuzz_entry.h"
#include "ispdll/shared/device.h"
#include "ispdll/shared/ihex.h"

extern "C" int FUZZ_ENTRY(const std::uint8_t *data, std::size_t size) {
    constexpr std::uint32_t kLimit = isp::device::kAppSize;
    auto result = isp::ihex::parse(std::string(reinterpret_cast<const char *>(data), size), kLimit);
    if (auto *image = std::get_if<isp::ihex::Image>(&result)) {
        FUZZ_CHECK(!image->data.empty());
        FUZZ_CHECK(image->base + image->data.size() <= kLimit);
    }
    return 0;
}
