#include "web/module/transport_webhid.h"

#include <emscripten.h>

namespace web {

namespace {

// A WebHID report's request and reply take about 16 ms (the browser's
// round trip to its HID service), while the controller takes a report a
// millisecond (a full-speed interrupt endpoint): 16 under way keep it busy,
// twice that rides out the browser's jitter.
constexpr unsigned kRoundTripMs = 16;
constexpr unsigned kReportMs = 1;
constexpr unsigned kInFlight = 2 * kRoundTripMs / kReportMs;

// Each returns 0 (Ok), 1 (Timeout) or 2 (Gone); api.js owns the link and
// keeps at most inFlight reports under way. A report the link can take at
// once is handed over without waiting (3: the link has inFlight under way;
// wait with linkSend).
EM_JS(int, linkTrySend, (const unsigned char *report, int size, int inFlight), {
    return Module.corvaneLink.trySend(HEAPU8.slice(report, report + size), inFlight);
});

EM_ASYNC_JS(int, linkSend, (const unsigned char *report, int size, int inFlight, int timeoutMs), {
    return await Module.corvaneLink.send(HEAPU8.slice(report, report + size), inFlight, timeoutMs);
});

// A report already queued is taken without waiting (no unwinding of the stack).
EM_JS(int, linkTake, (unsigned char *report, int size), {
    return Module.corvaneLink.take(report, size);
});

EM_ASYNC_JS(int, linkReceive, (unsigned char *report, int size, int timeoutMs), {
    return await Module.corvaneLink.receive(report, size, timeoutMs);
});

isp::Io io(int answer) {
    if (answer == 0) return isp::Io::Ok;
    return answer == 1 ? isp::Io::Timeout : isp::Io::Gone;
}

}  // namespace

isp::Io WebHidTransport::send(const isp::proto::Report &report, int timeoutMs) {
    const int size = static_cast<int>(report.size());
    const int handed = linkTrySend(report.data(), size, kInFlight);
    if (handed != 3) return io(handed);
    return io(linkSend(report.data(), size, kInFlight, timeoutMs));
}

unsigned WebHidTransport::reportsInFlight() const { return kInFlight; }

isp::Io WebHidTransport::receive(isp::proto::Report &report, int timeoutMs) {
    report.fill(0);
    const int size = static_cast<int>(report.size());
    const int taken = linkTake(report.data(), size);
    if (taken != 1) return io(taken);  // 0: a report was queued; 2: gone
    return io(linkReceive(report.data(), size, timeoutMs));
}

std::string WebHidTransport::where() const { return kLinkWhere; }

LinkSession linkSession() { return LinkSession(isp::openSessionOver(std::make_unique<WebHidTransport>())); }

}  // namespace web
