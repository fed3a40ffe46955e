#pragma once
// What carries the emulated controller's reports to a host: the local
// virtual bus (bus_device.h) or a real USB device port (usb_gadget.h). The
// serve loop (serve.h) owns the device's timing and the faults; a link only
// plugs, unplugs, waits for a report and sends one.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "emulator/options.h"
#include "emulator/timeline.h"
#include "protocol/protocol.h"

namespace emu {

class Link {
public:
    explicit Link(const Options &o) : options_(o) {}
    virtual ~Link() = default;
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    // Shows the controller in bootloader mode (lines::plugged). False after
    // an error on stderr.
    virtual bool plug() = 0;
    // Takes it away again (lines::unplugged); nothing when not plugged.
    virtual void unplug() = 0;
    // After the bootloader restarted itself: a USB device enumerates anew.
    virtual bool restart() = 0;
    // After the user program started: shown again as vendor:product, a
    // device that speaks no bootloader protocol.
    virtual bool plugApplication(std::uint16_t product) = 0;

    struct Wait {
        bool reading = false;                    // take a report the host sent
        bool sending = false;                    // wake once the report sent last has gone out
        std::optional<Clock::time_point> until;  // no bound when empty
    };
    enum class Event {
        None,      // the time came, a stop signal, or nothing the caller asked for
        Report,    // a report from the host, in the report given
        HostLeft,  // the host let go: replies still queued were for it alone
        Failed,    // the link broke (the error is on stderr)
    };
    // One wait (ppoll with waitMask(), so that a stop signal ends it).
    virtual Event await(const Wait &w, isp::proto::Report &r) = 0;
    // False while a report sent earlier has not yet gone out.
    virtual bool canSend() const { return true; }
    virtual void send(const isp::proto::Report &r) = 0;
    // How long the device stays attached after its last reply went out
    // before it detaches or restarts, so that the host has read the reply
    // by then.
    virtual std::chrono::milliseconds detachDelay() const { return std::chrono::milliseconds(0); }
    // Who holds the controller, for the notes of -v.
    virtual std::string holder() const = 0;

    void counted() { ++reports_; }  // one more report received since plugged

    __attribute__((format(printf, 2, 3))) void note(const char *format, ...) const;
    static bool report(const std::string &error);

protected:
    const Options &options_;
    unsigned reports_ = 0;
};

// The time from now until `at` for ppoll: nullptr (for ever) without one.
const timespec *timeUntil(const std::optional<Clock::time_point> &at, timespec *storage);

}  // namespace emu
