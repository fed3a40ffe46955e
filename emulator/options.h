#pragma once
// corvane-emulator's command line.
#include <cstdint>
#include <optional>
#include <string>

#include "emulator/bootloader.h"

namespace emu {

struct Options {
    std::string name, serial, flashPath;
    bool nameGiven = false;
    // A real USB device on this UDC instead of the virtual bus; an empty
    // name: the first UDC there is.
    std::optional<std::string> usbGadget;
    int interfaces = 1;
    bool fast = false;
    bool quiet = false, verbose = false;
    std::optional<std::uint16_t> appProduct;  // re-appear as the game controller
    std::optional<unsigned> vanishAt, stallAt, garbageAt, cutAt, pauseAt;
    FlashFaults flashFaults;
    Identity identity;
    // What the controller holds at start: a record for its flash as it is.
    std::optional<isp::proto::HeldVersion> appVersion;
};

// Exits with status 2 and a message naming the option on anything that is
// not exactly right, and with 0 after --help or --version.
Options parseOptions(int argc, char **argv);

}  // namespace emu
