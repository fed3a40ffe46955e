// The .mtp reader, on any bytes.
#include <variant>

#include "fuzz_entry.h"
#include "protocol/mtp_file.h"

extern "C" int FUZZ_ENTRY(const std::uint8_t *data, std::size_t size) {
    auto result = isp::mtp::parse(std::span(data, size));
    if (auto *image = std::get_if<isp::mtp::Image>(&result)) {
        FUZZ_CHECK(!image->data.empty());
        FUZZ_CHECK(image->loadAddress + image->data.size() <= isp::device::kAppSize);
        FUZZ_CHECK(size == isp::mtp::kHeaderSize + image->data.size());
    }
    return 0;
}
