#pragma once
// The emulated controller as the virtual bus sees it: its description file,
// its socket, the one host it serves, and the faults injected on the way.
#include <string>

#include "emulator/link.h"
#include "posix/io.h"

namespace emu {

class BusDevice : public Link {
public:
    BusDevice(const Options &o, std::string dir) : Link(o), dir_(std::move(dir)) {}
    ~BusDevice() override { unplug(); }

    bool plug() override;
    // Shows the device on the bus as vendor:product, with a socket or without.
    bool describe(std::uint16_t product, bool hasSocket);
    void unplug() override;
    // The host stays connected through a restart of the bootloader.
    bool restart() override { return true; }
    bool plugApplication(std::uint16_t product) override { return describe(product, false); }
    // Waits until a request can be taken from the host (accepting a host
    // first), or until the wait's time.
    Event await(const Wait &w, isp::proto::Report &r) override;
    void send(const isp::proto::Report &r) override;
    std::string holder() const override;

private:
    // True when the host held until now had hung up and was let go.
    bool acceptHost();
    static bool hungUp(int fd);
    void dropHost();
    static void greet(int fd, const std::string &text);

    std::string dir_;
    isp::posix::UniqueFd listener_, client_;
    int holder_ = 0;  // the pid of the host connected as client_
    bool plugged_ = false;
};

}  // namespace emu
