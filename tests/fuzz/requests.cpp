// The emulated bootloader's reading of host requests: every 64 input bytes
// are one request. Its code pages must never change.
#include <algorithm>
#include <cstring>

#include "emulator/bootloader.h"
#include "fuzz_entry.h"

extern "C" int FUZZ_ENTRY(const std::uint8_t *data, std::size_t size) {
    emu::FlashMemory flash;
    const auto boot = emu::FlashMemory::bootloaderImage();
    // Zero durations and a callback that ignores its duration keep each run short. The reply
    // callback requires that each reply can be decoded.
    emu::Bootloader bootloader(
        flash, {std::chrono::microseconds(0), std::chrono::microseconds(0), std::chrono::microseconds(0)}, {},
        [](const isp::proto::Report &reply) { FUZZ_CHECK(isp::proto::decodeReply(reply)); },
        [](std::chrono::microseconds) {});
    for (std::size_t at = 0; at < size; at += isp::proto::kReportSize) {
        // The report starts zeroed, so a short tail is padded: 70 bytes make two requests, the
        // second with 6 bytes of input.
        isp::proto::Report request{};
        std::memcpy(request.data(), data + at, std::min(request.size(), size - at));
        const auto next = bootloader.handle(request);
        if (next == emu::Bootloader::Next::Leave || next == emu::Bootloader::Next::PowerCut) break;
        // Comparing after each request pins a change on the request that caused it.
        auto own = flash.pages(isp::device::kAppPages, emu::FlashMemory::kCodePages);
        FUZZ_CHECK(std::equal(own.begin(), own.end(), boot.begin()));
    }
    return 0;
}
