#include "ispdll/src/image_region.h"

#include <algorithm>
#include <span>

#include "protocol/crc32.h"
#include "protocol/device.h"
#include "protocol/mtp_file.h"
#include "trust/signature_check.h"
#include "trust/trust_store.h"

namespace isp {

std::optional<Failure> ImageRegion::load(const char *path, std::vector<std::string> *keyNotes) {
    auto result = mtp::load(path);
    if (auto *why = std::get_if<std::string>(&result)) return Failure{ISP_ERR_BAD_FILE, *why};
    auto &image = std::get<mtp::Image>(result);
    // Read at every load, so that a key installed or removed counts at once.
    const trust::Store store = trust::read();
    *keyNotes = store.notes;
    const auto verdict = mtp::checkTrust(image, store);
    if (verdict.kind == mtp::TrustVerdict::Kind::BadSignature)
        return Failure{ISP_ERR_BAD_SIGNATURE, std::string(path) + ": " + verdict.reason};
    if (verdict.kind == mtp::TrustVerdict::Kind::Untrusted)
        return Failure{ISP_ERR_UNTRUSTED, std::string(path) + ": " + verdict.reason};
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
