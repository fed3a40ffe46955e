/*
 * Turns an AppRecord into one flash page and back, and picks the record in force from the two
 * slots. decodeRecord() accepts a page only if its magic, CRC, flag and length all pass, so a
 * half-written slot counts as empty and readRecord() falls back to the other one.
 */
#include "emulator/app_record.h"

#include <algorithm>

#include "protocol/bytes.h"
#include "protocol/crc32.h"

namespace emu {
namespace {

constexpr std::uint8_t kMagic[4] = {'C', 'V', 'A', 'R'};
// The version takes three 16-bit fields at 10, 12 and 14, and the digest bytes 20 to 51. The CRC
// at 60 covers bytes 0 to 59, including the unused ones, which encodeRecord() leaves zero.
constexpr std::size_t kSequence = 4, kFlags = 8, kVersion = 10, kLength = 16, kDigest = 20, kCrc = 60;

}  // namespace

std::array<std::uint8_t, device::kPageSize> encodeRecord(const AppRecord &r) {
    std::array<std::uint8_t, device::kPageSize> page{};
    std::copy(std::begin(kMagic), std::end(kMagic), page.begin());
    isp::put32(page, kSequence, r.sequence);
    page[kFlags] = r.version.known ? 1 : 0;
    isp::put16(page, kVersion, r.version.major);
    isp::put16(page, kVersion + 2, r.version.minor);
    isp::put16(page, kVersion + 4, r.version.patch);
    isp::put32(page, kLength, r.length);
    std::copy(r.sha256.begin(), r.sha256.end(), page.begin() + kDigest);
    isp::put32(page, kCrc, isp::crc32(std::span(page).first(kCrc)));
    return page;
}

std::optional<AppRecord> decodeRecord(std::span<const std::uint8_t> page) {
    if (page.size() != device::kPageSize || !std::equal(std::begin(kMagic), std::end(kMagic), page.begin()))
        return std::nullopt;
    if (isp::get32(page, kCrc) != isp::crc32(page.first(kCrc)) || page[kFlags] > 1) return std::nullopt;
    AppRecord r;
    r.sequence = isp::get32(page, kSequence);
    if (page[kFlags] == 1)
        r.version = {true, isp::get16(page, kVersion), isp::get16(page, kVersion + 2), isp::get16(page, kVersion + 4)};
    r.length = isp::get32(page, kLength);
    // Only whole pages within the application pass, so hashRegion() can divide the length by the
    // page size without losing a rest.
    if (r.length == 0 || r.length > device::kAppSize || r.length % device::kPageSize) return std::nullopt;
    std::copy_n(page.begin() + kDigest, r.sha256.size(), r.sha256.begin());
    return r;
}

// Sequence 0 beats 0xFFFFFFFF, because their difference is 1 as a signed number. On a tie slot 0
// stays.
std::optional<HeldRecord> readRecord(const FlashMemory &flash) {
    std::optional<HeldRecord> newest;
    for (std::size_t slot = 0; slot < kRecordSlots; ++slot) {
        auto r = decodeRecord(flash.pages(kFirstRecordPage + slot, 1));
        if (!r) continue;
        // Serial order, so that the sequence may wrap.
        if (!newest || static_cast<std::int32_t>(r->sequence - newest->record.sequence) > 0) newest = {*r, slot};
    }
    return newest;
}

isp::Sha256 hashRegion(const FlashMemory &flash, std::uint32_t length) {
    return isp::sha256(flash.pages(0, length / device::kPageSize));
}

}  // namespace emu
