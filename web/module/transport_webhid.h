#pragma once
// The bootloader link in a browser: one WebHID device, 64-byte unnumbered
// reports each way. api.js keeps the device's input reports in a queue in
// the order they came, none dropped, and marks the link gone when the
// device is disconnected; send() and receive() wait on its promises through
// Asyncify, so the session's requests, retries and timeouts run unchanged.
// The link keeps reports under way as many as its latency needs
// (reportsInFlight()), and the session runs that far ahead while
// programming. Its waits are the browser's event loop's: the session runs
// each operation within the call that starts it (keepsToItsThread()).
#include <memory>

#include "ispdll.h"
#include "ispdll_transport.h"

namespace web {

class WebHidTransport : public isp::Transport {
public:
    isp::Io send(const isp::proto::Report &report, int timeoutMs) override;
    isp::Io receive(isp::proto::Report &report, int timeoutMs) override;
    std::string where() const override;
    bool emulated() const override { return false; }
    unsigned reportsInFlight() const override;
    bool keepsToItsThread() const override { return true; }
};

// Where the link is, as a session names its controller.
constexpr char kLinkWhere[] = "WebHID";

struct SessionClose {
    void operator()(isp_session *session) const { isp_session_close(session); }
};
using LinkSession = std::unique_ptr<isp_session, SessionClose>;

// A library session whose one controller is the one at the other end of
// the link (isp::openSessionOver()).
LinkSession linkSession();

}  // namespace web
