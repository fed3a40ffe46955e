#pragma once
// The emulated controller as the virtual bus sees it: its description file,
// its socket, the one host it serves, and the faults injected on the way.
#include <optional>
#include <string>

#include "emulator/flash_memory.h"
#include "emulator/options.h"
#include "emulator/timeline.h"

namespace emu {

class BusDevice {
public:
    BusDevice(const Options &o, std::string dir) : options_(o), dir_(std::move(dir)) {}
    ~BusDevice() { unplug(); }

    bool plug();
    // Shows the device on the bus as vendor:product, with a socket or without.
    bool describe(std::uint16_t product, bool hasSocket);
    void unplug();
    // Serves until unplugged; returns true when the user program was started.
    bool serve(FlashMemory &flash);

private:
    __attribute__((format(printf, 2, 3))) void say(const char *format, ...);
    __attribute__((format(printf, 2, 3))) void note(const char *format, ...);
    bool report(const std::string &error);
    void send(const isp::proto::Report &r);
    void pause(unsigned count);
    void resume();
    void acceptHost(Timeline &time);
    static bool hungUp(int fd);
    void dropHost(Timeline &time);
    static void greet(int fd, const std::string &text);
    // Waits until a request can be taken from the host (accepting a host
    // first), or until a reply falls due. True with a request in `r`.
    bool awaitReport(Timeline &time, bool reading, isp::proto::Report &r);

    const Options &options_;
    std::string dir_;
    int listener_ = -1, client_ = -1;
    int holder_ = 0;  // the pid of the host connected as client_
    std::optional<Clock::time_point> pausedUntil_;
    bool plugged_ = false;
    unsigned reports_ = 0;  // received from hosts since plugged in
};

}  // namespace emu
