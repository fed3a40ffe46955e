#pragma once
// The emulated controller as a real USB device: a configfs gadget with one
// HID function (two with --interfaces 2) bound to a device controller (UDC),
// served through the functions' /dev/hidgN. The host on the other end of
// the cable (or dummy_hcd's host on this machine) enumerates it as it would
// a controller, and reaches it through its own hidraw node.
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "emulator/configfs.h"
#include "emulator/link.h"
#include "posix/io.h"

namespace emu {

// Where the gadget link works: configfs's gadget folder and the folder of
// the emulators' lock files (tests point both at a plain folder).
struct GadgetPlaces {
    std::string gadgets = "/sys/kernel/config/usb_gadget";
    std::string locks = "/run";
    std::string lockPath(const std::string &name) const { return locks + "/corvane-gadget-" + name + ".lock"; }
};

// The manufacturer string of every gadget an emulator makes.
constexpr const char *kGadgetManufacturer = "corvane emulator";

// A gadget name taken by this emulator: the lock on its lock file, held for
// as long as the emulator lives, and whether that file was there before,
// the record of an emulator of that name that ended without removing its
// gadget (killed, or its removal failed).
struct NameClaim {
    isp::posix::UniqueFd lock;
    bool recordLeft = false;
};

// Takes the name: the claim, or nullopt with *error (another emulator
// serves it, or the lock file cannot be made).
std::optional<NameClaim> claimGadgetName(const GadgetPlaces &at, const std::string &name, std::string *error);

// Takes apart the gadgets that killed emulators left, and only those: a
// gadget is provably an emulator's own when its manufacturer string is the
// emulator's AND its lock file is there with nobody holding it (for `name`,
// the claim's record). A gadget named `name` that is not provably ours is
// refused, untouched: false, with *error naming it, and the claim let go
// (a lock file it made removed: it would read as a record of ours). Each
// gadget removed is told to `removing`; steps that failed go to `failed`.
bool clearLeftGadgets(const GadgetPlaces &at, const std::string &name, NameClaim &claim,
                      const std::function<void(const std::string &)> &removing,
                      const std::function<void(const std::string &)> &failed, std::string *error);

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
    bool removeStale();
    bool build();
    // Binds the gadget to the UDC; with `serve`, opens the functions' nodes.
    bool bind(bool serve);
    void unbind();
    bool openNodes();

    std::string udc_, name_, dir_;
    configfs::Undo undo_;
    bool bound_ = false;  // then the last undo unbinds
    GadgetPlaces places_;
    NameClaim claim_;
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
