#pragma once
// The loaded firmware as the application region holds it: the image at its
// address, 0xFF (erased flash) around it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ispdll.h"

namespace isp {

class ImageRegion {
public:
    // Loads the .mtp file at path; on refusal, why, and the region keeps
    // what it held.
    std::optional<std::string> load(const char *path);
    void clear() { bytes_.clear(); }
    bool empty() const { return bytes_.empty(); }
    const isp_image_info &info() const { return info_; }

    static bool pagesInside(std::int32_t first, std::int32_t count);
    // Whole pages, all within the region.
    static bool bytesInside(std::int32_t address, std::int32_t length);

    std::vector<std::uint8_t> bytes(std::int32_t address, std::int32_t length) const;
    std::uint32_t crcOfPages(std::int32_t first, std::int32_t count) const;

private:
    std::vector<std::uint8_t> bytes_;
    isp_image_info info_{};
};

}  // namespace isp
