#pragma once
// The emulated controller as a real USB device: a configfs gadget with one
// HID function (two with --interfaces 2) bound to a device controller (UDC),
// served through the function's /dev/hidgN. The host on the other end of
// the cable (or dummy_hcd's host on this machine) enumerates it as it would
// a controller, and reaches it through its own hidraw node.
#include <cstdint>
#include <string>

#include "emulator/configfs.h"
#include "emulator/link.h"
#include "ispdll/shared/posix_io.h"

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
    bool canSend() const override { return !writing_; }
    void send(const isp::proto::Report &r) override;
    std::string holder() const override;

private:
    bool findUdc();
    bool lockName();
    void removeStale();
    bool build();
    // Binds the gadget to the UDC; with `serve`, opens the function's node.
    bool bind(bool serve);
    void unbind();
    bool openNode();

    std::string udc_, name_, dir_;
    configfs::Undo undo_;
    bool bound_ = false;  // then the last undo unbinds
    isp::posix::UniqueFd lock_, node_;
    std::string nodePath_;
    bool writing_ = false;  // the report written last is not yet taken by the host
};

}  // namespace emu
