// The emulator's bootloader (emulator/bootloader.h) for the module's node
// tests: fake_device.js hands it each report the module sends and gives its
// replies back as input reports. Built only with the tests, never shipped.
#include <emscripten.h>

#include <memory>
#include <vector>

#include "emulator/bootloader.h"

namespace {

std::unique_ptr<emu::FlashMemory> flash;
std::unique_ptr<emu::Bootloader> boot;
std::vector<isp::proto::Report> replies;

}  // namespace

extern "C" {

// A new controller of this protocol and board, erased; holding a verified
// application of version major.minor.patch when major is 0 or more.
EMSCRIPTEN_KEEPALIVE int model_start(int protocol, int board, int major, int minor, int patch) {
    boot.reset();
    flash = std::make_unique<emu::FlashMemory>();
    replies.clear();
    const emu::Identity identity{static_cast<std::uint8_t>(protocol), static_cast<std::uint16_t>(board)};
    boot = std::make_unique<emu::Bootloader>(
        *flash, emu::Timing{std::chrono::microseconds(0), {}, {}, {}}, emu::FlashFaults{},
        [](const isp::proto::Report &r) { replies.push_back(r); }, [](std::chrono::microseconds) {}, identity);
    if (major < 0) return 1;
    return boot->keep({true, static_cast<std::uint16_t>(major), static_cast<std::uint16_t>(minor),
                       static_cast<std::uint16_t>(patch)});
}

// Handles one request: what comes next (0 stay, 1 leave, 2 restart, 3 power
// cut); its replies are read with model_replies and model_reply.
EMSCRIPTEN_KEEPALIVE int model_handle(const std::uint8_t *report) {
    replies.clear();
    isp::proto::Report r;
    std::copy(report, report + r.size(), r.begin());
    return static_cast<int>(boot->handle(r));
}

EMSCRIPTEN_KEEPALIVE int model_replies() { return static_cast<int>(replies.size()); }
EMSCRIPTEN_KEEPALIVE const std::uint8_t *model_reply(int i) { return replies[static_cast<std::size_t>(i)].data(); }

// The application region as the flash holds it.
EMSCRIPTEN_KEEPALIVE const std::uint8_t *model_flash() { return flash->pages(0, isp::device::kAppPages).data(); }

}  // extern "C"
