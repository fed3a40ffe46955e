// corvane-emulator: plugs one emulated Tessaro controller, in bootloader
// mode, onto the local virtual bus or (--usb-gadget) a USB device port until
// stopped (SIGINT/SIGTERM unplug it) or until its user program is started.
#include <cstdio>
#include <memory>
#include <poll.h>
#include <string>

#include "emulator/bus_device.h"
#include "emulator/flash_memory.h"
#include "emulator/options.h"
#include "emulator/serve.h"
#include "emulator/stop_signals.h"
#include "emulator/usb_gadget.h"
#include "program/streams.h"
#include "vbus/vbus.h"

namespace {

// The link is chosen once, here; nothing after this knows which it is.
std::unique_ptr<emu::Link> makeLink(const emu::Options &options) {
    if (options.usbGadget) return std::make_unique<emu::UsbGadget>(options);
    std::string error;
    auto dir = vbus::directory(&error);
    if (!dir) {
        std::fprintf(stderr, "corvane-emulator: virtual bus: %s\n", error.c_str());
        return nullptr;
    }
    return std::make_unique<emu::BusDevice>(options, *dir);
}

}  // namespace

int main(int argc, char **argv) {
    program::streams::start("corvane-emulator");
    emu::Options options = emu::parseOptions(argc, argv);
    emu::catchStopSignals();

    auto link = makeLink(options);
    if (!link) return 1;
    emu::FlashMemory flash(options.flashPath);
    if (!flash.error().empty()) {
        std::fprintf(stderr, "corvane-emulator: %s\n", flash.error().c_str());
        return 1;
    }
    if (!emu::keepApplication(flash, options)) return 1;
    if (!link->plug()) return 1;
    const emu::Served end = emu::serve(*link, flash, options);
    link->unplug();
    if (end == emu::Served::Failed) return 1;
    if (end == emu::Served::Started && options.appProduct) {
        if (!link->plugApplication(*options.appProduct)) return 1;
        while (!emu::stopRequested()) ::ppoll(nullptr, 0, nullptr, emu::waitMask());
        link->unplug();
    }
    return 0;
}
