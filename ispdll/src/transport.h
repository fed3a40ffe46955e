#pragma once
// One bootloader link: 64-byte reports each way, with timeouts. One backend
// per kind of link: hidapi for real controllers, the virtual bus for
// emulated ones.
#include <memory>
#include <string>
#include <vector>

#include "protocol/protocol.h"
#include "ispdll/src/notes.h"

namespace isp {

enum class Io { Ok, Timeout, Gone };

// What every backend promises, so that the session never asks which one it
// has. timeoutMs is at least 0 (0: only what can be done at once). Neither
// call returns later than timeoutMs after it was made, give or take the
// scheduler; a signal neither ends nor lengthens a wait. Neither retries:
// what to do after a Timeout is the session's choice.
class Transport {
public:
    virtual ~Transport() = default;

    // Hands one report to the link.
    //  Ok       the link took all of it, in order after the reports sent
    //           before; it says nothing of what the device did with it.
    //  Timeout  the link did not take it within timeoutMs (the device is not
    //           reading). The report may still go out later, whole, before
    //           any report sent after it; the link stays usable.
    //  Gone     the link is broken for good (unplugged, peer closed): no
    //           later send gets through either.
    virtual Io send(const proto::Report &report, int timeoutMs) = 0;

    // Takes the next report from the device, waiting at most timeoutMs.
    // Reports that arrived meanwhile are kept in order; none is dropped.
    //  Ok       report holds it as it came, zero-padded when shorter.
    //           Nothing here checks its content: a garbled report is Ok
    //           too, and the session's decoder rejects it.
    //  Timeout  nothing came.
    //  Gone     the link is broken for good; reports that came before the
    //           break may have been taken first, none comes after it.
    virtual Io receive(proto::Report &report, int timeoutMs) = 0;

    virtual std::string where() const = 0;
    // The serial number of the controller that answered when the link was
    // opened, "" when it has none (or a link that cannot tell).
    virtual std::string serial() const { return {}; }
    virtual bool emulated() const = 0;
};

// Real controllers one by one: every attached controller's hidraw node, and
// opening one of them (locked against other programs for the transport's
// life; nullptr with *notes saying why when it cannot be had).
std::vector<std::string> hidControllerNodes(Notes *notes);
// The USB serial number of the controller at a hidraw node, "" if none.
std::string hidSerial(const std::string &node);
std::unique_ptr<Transport> openHidController(const std::string &node, Notes *notes);

// Emulated controllers the same way: each plugged one's socket and serial,
// and connecting to one of them (nullptr with *notes saying why).
// *passedOver (if given) gets a line for each entry of the bus that was
// not trusted as a description.
struct VirtualController {
    std::string socket, serial;
};
std::vector<VirtualController> virtualControllers(Notes *notes, std::vector<std::string> *passedOver = nullptr);
std::unique_ptr<Transport> openVirtualController(const std::string &socket, Notes *notes);

}  // namespace isp
