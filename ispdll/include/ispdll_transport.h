#pragma once
// The link the library's protocol client talks over: 64-byte reports each
// way, with timeouts, to one controller. The library brings its own links
// (hidraw through hidapi, the virtual bus: ispdll/src/transport.h opens
// them); a program built from the library's sources brings another by
// implementing this class (the browser module's WebHID link,
// web/module/transport_webhid.h) and makes a session over it
// (openSessionOver() below). C++ and source-level: no part of
// libispdll.so's C ABI, and not installed with ispdll.h.
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "ispdll.h"
#include "protocol/protocol.h"
#include "trust/trust_store.h"

namespace isp {

enum class Io { Ok, Timeout, Gone };

// What every link promises, so that the client never asks which one it
// has. timeoutMs is at least 0 (0: only what can be done at once). Neither
// call returns later than timeoutMs after it was made, give or take the
// scheduler; a signal neither ends nor lengthens a wait. Neither retries:
// what to do after a Timeout is the client's choice.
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
    //           too, and the client's decoder rejects it.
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
    // programming, the protocol client keeps that many data reports ahead of the
    // controller's acknowledgements when it is more than its own window
    // (Client::kProgramWindowPages). 0, a link that hands a report over at
    // once (hidraw, a socket): the client's window is enough.
    virtual unsigned reportsInFlight() const { return 0; }

    // True for a link that only the thread which made it can drive (a
    // browser's, whose waits are its event loop's): the session then runs
    // each long operation within the call that starts it, not in a thread
    // of its own, and that call returns once the operation has ended.
    virtual bool keepsToItsThread() const { return false; }
};

// A session (ispdll.h's isp_session, ended by isp_session_close()) whose
// one controller is the one at the other end of link, and which finds no
// other: isp_session_connect_device() and isp_session_flash() take it by
// link->where(), and a serial chosen with it must be link->serial(); a link
// that cannot tell its controller's serial (serial() "") is taken with no
// serial chosen, or refused (ISP_ERR_WRONG_SERIAL) before anything is sent.
// The session connects over the link once: disconnected, it lets go of it
// for good. Listing and waiting see the link alone, and a wait never sees
// anything come. nullptr when link is nullptr or memory ran out.
isp_session *openSessionOver(std::unique_ptr<Transport> link);

// As isp_session_load_image(), the file checked against the keys of `keys`
// rather than the key folders (a program that brings its keys along, as
// the browser's page does, which has no folders).
int32_t loadImageTrusting(isp_session *session, std::span<const std::uint8_t> file, const char *name,
                          const trust::Store &keys, isp_image_info *info);

}  // namespace isp
