// corvane-emulator: plugs one emulated Tessaro controller, in bootloader
// mode, onto the local virtual bus until stopped (SIGINT/SIGTERM unplug it)
// or until its user program is started.
#include <cstdio>
#include <poll.h>
#include <string>

#include "emulator/bus_device.h"
#include "emulator/flash_memory.h"
#include "emulator/options.h"
#include "emulator/stop_signals.h"
#include "program/streams.h"
#include "vbus/vbus.h"

int main(int argc, char **argv) {
    program::streams::start("corvane-emulator");
    emu::Options options = emu::parseOptions(argc, argv);
    emu::catchStopSignals();

    std::string error;
    auto dir = vbus::directory(&error);
    if (!dir) {
        std::fprintf(stderr, "corvane-emulator: virtual bus: %s\n", error.c_str());
        return 1;
    }
    emu::FlashMemory flash(options.flashPath);
    if (!flash.error().empty()) {
        std::fprintf(stderr, "corvane-emulator: %s\n", flash.error().c_str());
        return 1;
    }
    emu::BusDevice device(options, *dir);
    if (!device.plug()) return 1;
    bool started = device.serve(flash);
    device.unplug();
    if (started && options.appProduct) {
        if (!device.describe(*options.appProduct, false)) return 1;
        while (!emu::stopRequested()) ::ppoll(nullptr, 0, nullptr, emu::waitMask());
        device.unplug();
    }
    return 0;
}
