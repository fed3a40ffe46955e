// The Intel HEX reader, on any text.
#include <string>
#include <variant>

#include "fuzz_entry.h"
#include "protocol/device.h"
#include "protocol/ihex.h"

extern "C" int FUZZ_ENTRY(const std::uint8_t *data, std::size_t size) {
    constexpr std::uint32_t kLimit = isp::device::kAppSize;
    // As it stands, and through its encoding as corvane-mtp reads it.
    const auto text = isp::ihex::decodeText({data, size});
    FUZZ_CHECK(text.bytes.size() <= size);
    for (const std::string &input :
         {std::string(reinterpret_cast<const char *>(data), size), std::string(text.bytes.begin(), text.bytes.end())}) {
        auto result = isp::ihex::parse(input, kLimit);
        if (auto *image = std::get_if<isp::ihex::Image>(&result)) {
            FUZZ_CHECK(!image->data.empty());
            FUZZ_CHECK(image->base + image->data.size() <= kLimit);
        }
    }
    return 0;
}
