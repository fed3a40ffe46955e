/*
 * Turns the bytes of a firmware file into a full-size picture of the application region, and takes
 * slices, CRCs and hashes from it. The loaders differ in where the bytes and keys come from, and
 * all end in the accept that takes a parsed image. That one finishes its checks before it assigns
 * a member, which is how a refused load leaves the earlier image whole. bytes_ is either empty or
 * exactly kAppSize long, and the page arithmetic rests on that.
 */
#include "ispdll/src/image_region.h"

#include <algorithm>
#include <span>

#include "protocol/crc32.h"
#include "protocol/device.h"
#include "protocol/input_file.h"
#include "protocol/mtp_file.h"
#include "trust/signature_check.h"
#include "trust/trust_store.h"

namespace isp {

namespace {

Failure tooLarge(const std::string &name) {
    return {ISP_ERR_BAD_FILE, name + ": is too large: over " + std::to_string(mtp::kMaxFile) + " bytes"};
}

using Read = std::variant<std::vector<std::uint8_t>, std::string>;

}  // namespace

std::optional<Failure> ImageRegion::loadFile(const char *path, std::vector<std::string> *keyNotes) {
    if (path == nullptr || *path == '\0') return Failure{ISP_ERR_BAD_FILE, "no file name given"};
    const Read bytes = readInputFile(path, mtp::kMaxFile);
    if (auto *why = std::get_if<std::string>(&bytes)) return Failure{ISP_ERR_BAD_FILE, *why};
    return acceptRead(std::get<std::vector<std::uint8_t>>(bytes), path, keyNotes);
}

std::optional<Failure> ImageRegion::loadBytes(std::span<const std::uint8_t> file, const std::string &name,
                                              std::vector<std::string> *keyNotes) {
    if (file.size() > mtp::kMaxFile) return tooLarge(name);
    return acceptRead(file, name, keyNotes);
}

std::optional<Failure> ImageRegion::loadBytes(std::span<const std::uint8_t> file, const std::string &name,
                                              const trust::Store &store) {
    if (file.size() > mtp::kMaxFile) return tooLarge(name);
    return accept(file, name, store);
}

std::optional<Failure> ImageRegion::loadFd(int fd, const std::string &name, std::vector<std::string> *keyNotes) {
    const Read bytes = readInputFd(fd, name, mtp::kMaxFile);
    if (auto *why = std::get_if<std::string>(&bytes)) return Failure{ISP_ERR_BAD_FILE, *why};
    return acceptRead(std::get<std::vector<std::uint8_t>>(bytes), name, keyNotes);
}

std::optional<Failure> ImageRegion::acceptRead(std::span<const std::uint8_t> file, const std::string &name,
                                               std::vector<std::string> *keyNotes) {
    // Parsed before the keys are read, so a malformed file is refused with *keyNotes left as it
    // was.
    auto parsed = mtp::parse(file);
    if (auto *why = std::get_if<std::string>(&parsed)) return Failure{ISP_ERR_BAD_FILE, name + ": " + *why};
    // Read at every load, so that a key installed or removed counts at once.
    const trust::Store store = trust::read();
    *keyNotes = store.notes;
    return accept(file, std::get<mtp::Image>(parsed), name, store);
}

std::optional<Failure> ImageRegion::accept(std::span<const std::uint8_t> file, const std::string &name,
                                           const trust::Store &store) {
    auto parsed = mtp::parse(file);
    if (auto *why = std::get_if<std::string>(&parsed)) return Failure{ISP_ERR_BAD_FILE, name + ": " + *why};
    return accept(file, std::get<mtp::Image>(parsed), name, store);
}

std::optional<Failure> ImageRegion::accept(std::span<const std::uint8_t> file, const mtp::Image &image,
                                           const std::string &name, const trust::Store &store) {
    const auto verdict = mtp::checkTrust(image, store);
    if (verdict.kind == mtp::TrustVerdict::Kind::BadSignature)
        return Failure{ISP_ERR_BAD_SIGNATURE, name + ": " + verdict.reason};
    if (verdict.kind == mtp::TrustVerdict::Kind::Untrusted)
        return Failure{ISP_ERR_UNTRUSTED, name + ": " + verdict.reason};
    // The fields are signed, so a CRC with its top bit set shows as negative: 0xFFFFFFFF becomes
    // -1, and a cast back to uint32_t restores it.
    info_ = {static_cast<int32_t>(image.data.size()),   static_cast<int32_t>(image.loadAddress),
             static_cast<int32_t>(image.lastAddress()), static_cast<int32_t>(image.crc),
             static_cast<int32_t>(image.pageCount()),   static_cast<int32_t>(image.formatVersion)};
    // Reset first, so that a file without a version does not keep the numbers of the one loaded
    // before.
    version_ = {};
    if (image.version) version_ = {true, image.version->major, image.version->minor, image.version->patch};
    board_ = image.board;
    sha256_ = image.sha256;
    fileSha256_ = sha256(file);
    fileSize_ = file.size();
    signers_.clear();
    // The verdict's signatures run parallel to the image's, so one index serves both. One that
    // holds but whose key is not trusted is left out of signers_.
    for (std::size_t i = 0; i < image.signatures.size(); ++i)
        if (verdict.signatures[i].holds && verdict.signatures[i].trusted) signers_.push_back(image.signatures[i].keyId);
    bytes_.assign(device::kAppSize, 0xFF);
    // loadAddress counts from the start of the region: 3 bytes at 0x100 fill 0x100 to 0x102 and
    // leave 0xFF elsewhere.
    std::copy(image.data.begin(), image.data.end(), bytes_.begin() + image.loadAddress);
    return std::nullopt;
}

// Subtracts count from the limit because first + count could overflow: with first 2147483647 and
// count 1 the sum would, while this comparison is simply false.
bool ImageRegion::pagesInside(std::int32_t first, std::int32_t count) {
    return first >= 0 && count > 0 && first <= static_cast<std::int32_t>(device::kAppPages) - count;
}

bool ImageRegion::bytesInside(std::int32_t address, std::int32_t length) {
    const auto page = static_cast<std::int32_t>(device::kPageSize);
    // A length of 0 needs its own test, as 0 % page would pass.
    return address >= 0 && length > 0 && address % page == 0 && length % page == 0 &&
           address <= static_cast<std::int32_t>(device::kAppSize) - length;
}

// Checks no range itself: the region must be loaded and the range must satisfy bytesInside, or the
// iterators leave the vector.
std::vector<std::uint8_t> ImageRegion::bytes(std::int32_t address, std::int32_t length) const {
    return {bytes_.begin() + address, bytes_.begin() + address + length};
}

// Covers the 0xFF filler as well as the image. First 2 and count 3 take the bytes from 2 *
// kPageSize up to, but not including, 5 * kPageSize; the range must satisfy pagesInside.
std::uint32_t ImageRegion::crcOfPages(std::int32_t first, std::int32_t count) const {
    return crc32(std::span(bytes_).subspan(first * device::kPageSize, count * device::kPageSize));
}

}  // namespace isp

namespace isp {

// Differs from imageSha256() in hashing whole pages, filler included, and needs the same valid
// range as crcOfPages.
Sha256 ImageRegion::shaOfPages(std::int32_t first, std::int32_t count) const {
    return sha256(std::span(bytes_).subspan(first * device::kPageSize, count * device::kPageSize));
}

}  // namespace isp
