#pragma once
// The link the library's protocol client talks over: 64-byte reports each
// way, with timeouts, to one controller. The library brings its own links
// (hidraw through hidapi, the virtual bus: ispdll/src/transport.h opens
// them); a program built from the library's sources brings another by
// implementing this class (the browser module's WebHID link,
// web/module/transport_webhid.h). C++ and source-level: no part of
// libispdll.so's C ABI, and not installed with ispdll.h.
#include <string>

#include "protocol/protocol.h"

namespace isp {

enum class Io { Ok, Timeout, Gone };

// What every link promises, so that the session never asks which one it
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

    // How many reports the link needs under way at once to carry them at
    // the controller's pace rather than at its own round trip's: about its
    // latency over the time the controller takes for one report. While
    // programming, the session keeps that many data reports ahead of the
    // controller's acknowledgements when it is more than its own window
    // (Session::kProgramWindowPages). 0, a link that hands a report over at
    // once (hidraw, a socket): the session's window is enough.
    virtual unsigned reportsInFlight() const { return 0; }
};

}  // namespace isp
