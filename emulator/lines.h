#pragma once
// Every line corvane-emulator prints on stdout, in one place. Scripts and
// tests follow them (they wait for "plugged" before they flash, for "paused
// after report N" before they unplug a host), so their words stay as they
// are. Each line goes out at once. --quiet keeps back all but the pause
// lines, which only a fault asked for.
#include <cstdint>
#include <string>

namespace emu::lines {

// "plugged NAME VENDOR:PRODUCT": hosts see the device, in bootloader mode or
// as its application.
void plugged(bool quiet, const std::string &name, std::uint16_t vendor, std::uint16_t product);
// "unplugged NAME after N reports": hosts no longer see it.
void unplugged(bool quiet, const std::string &name, unsigned reports);
// "started the application": the bootloader handed over; the emulator ends.
void startedApplication(bool quiet);
// "paused after report N" (the fault pause@N), then "resumed" once the
// pause has run out or SIGCONT came.
void paused(unsigned report);
void resumed();

}  // namespace emu::lines
