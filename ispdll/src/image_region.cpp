#include "ispdll/src/image_region.h"

#include <algorithm>
#include <span>

#include "protocol/crc32.h"
#include "protocol/device.h"
#include "protocol/mtp_file.h"

namespace isp {

std::optional<std::string> ImageRegion::load(const char *path) {
    auto result = mtp::load(path);
    if (auto *why = std::get_if<std::string>(&result)) return *why;
    auto &image = std::get<mtp::Image>(result);
    info_ = {static_cast<int32_t>(image.data.size()),   static_cast<int32_t>(image.loadAddress),
             static_cast<int32_t>(image.lastAddress()), static_cast<int32_t>(image.crc),
             static_cast<int32_t>(image.pageCount()),   static_cast<int32_t>(image.formatVersion)};
    version_ = {};
    if (image.version) version_ = {true, image.version->major, image.version->minor, image.version->patch};
    board_ = image.board;
    bytes_.assign(device::kAppSize, 0xFF);
    std::copy(image.data.begin(), image.data.end(), bytes_.begin() + image.loadAddress);
    return std::nullopt;
}

bool ImageRegion::pagesInside(std::int32_t first, std::int32_t count) {
    return first >= 0 && count > 0 && first <= static_cast<std::int32_t>(device::kAppPages) - count;
}

bool ImageRegion::bytesInside(std::int32_t address, std::int32_t length) {
    const auto page = static_cast<std::int32_t>(device::kPageSize);
    return address >= 0 && length > 0 && address % page == 0 && length % page == 0 &&
           address <= static_cast<std::int32_t>(device::kAppSize) - length;
}

std::vector<std::uint8_t> ImageRegion::bytes(std::int32_t address, std::int32_t length) const {
    return {bytes_.begin() + address, bytes_.begin() + address + length};
}

std::uint32_t ImageRegion::crcOfPages(std::int32_t first, std::int32_t count) const {
    return crc32(std::span(bytes_).subspan(first * device::kPageSize, count * device::kPageSize));
}

}  // namespace isp

namespace isp {

Sha256 ImageRegion::shaOfPages(std::int32_t first, std::int32_t count) const {
    return sha256(std::span(bytes_).subspan(first * device::kPageSize, count * device::kPageSize));
}

}  // namespace isp
