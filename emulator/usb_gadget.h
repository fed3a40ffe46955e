#pragma once
// The emulated controller as a real USB device: a configfs gadget with one
// HID function (two with --interfaces 2) bound to a device controller (UDC),
// served through the functions' /dev/hidgN. The host on the other end of
// the cable (or dummy_hcd's host on this machine) enumerates it as it would
// a controller, and reaches it through its own hidraw node.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "emulator/configfs.h"
#include "emulator/link.h"
#include "posix/io.h"

namespace emu {

class UsbGadget : public Link {
public:
    explicit UsbGadget(const Options &o) : Link(o) {}
    // Unbinds, and removes from configfs everything plug() made.
    ~UsbGadget() override;

    bool plug() override;
    void unplug() override;
    bool restart() override;
    bool plugApplication(std::uint16_t product) override;
    Event await(const Wait &w, isp::proto::Report &r) override;
    bool canSend() const override { return current_ >= nodes_.size() || !nodes_[current_].writing; }
    void send(const isp::proto::Report &r) override;
    // hidraw tells its reader of an unplug before it hands over a report
    // still queued, so a host needs a moment to read the last reply: as a
    // controller's firmware waits before it resets.
    std::chrono::milliseconds detachDelay() const override { return std::chrono::milliseconds(100); }
    std::string holder() const override;

private:
    bool findUdc();
    bool lockName();
    void removeStale();
    bool build();
    // Binds the gadget to the UDC; with `serve`, opens the functions' nodes.
    bool bind(bool serve);
    void unbind();
    bool openNodes();

    std::string udc_, name_, dir_;
    configfs::Undo undo_;
    bool bound_ = false;  // then the last undo unbinds
    isp::posix::UniqueFd lock_;
    // One /dev/hidgN per interface, all served by the one bootloader. Each
    // interface has its own IN endpoint: a report its host never reads
    // holds up that interface only.
    struct Node {
        std::string path;
        isp::posix::UniqueFd fd;
        bool writing = false;  // the report written last is not yet taken by the host
    };
    std::vector<Node> nodes_;
    std::size_t current_ = 0;  // the interface of the last report: replies go there
};

}  // namespace emu
