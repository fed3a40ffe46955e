#include "web/module/transport_webhid.h"

#include <emscripten.h>

namespace web {

namespace {

// Each returns 0 (Ok), 1 (Timeout) or 2 (Gone); api.js owns the link.
// A report the link can take at once is handed over without waiting (3:
// the link has as many under way as it keeps; wait with linkSend).
EM_JS(int, linkTrySend, (const unsigned char *report, int size), {
    return Module.corvaneLink.trySend(HEAPU8.slice(report, report + size));
});

EM_ASYNC_JS(int, linkSend, (const unsigned char *report, int size, int timeoutMs), {
    return await Module.corvaneLink.send(HEAPU8.slice(report, report + size), timeoutMs);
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
    const int handed = linkTrySend(report.data(), size);
    if (handed != 3) return io(handed);
    return io(linkSend(report.data(), size, timeoutMs));
}

isp::Io WebHidTransport::receive(isp::proto::Report &report, int timeoutMs) {
    report.fill(0);
    const int size = static_cast<int>(report.size());
    const int taken = linkTake(report.data(), size);
    if (taken != 1) return io(taken);  // 0: a report was queued; 2: gone
    return io(linkReceive(report.data(), size, timeoutMs));
}

std::string WebHidTransport::where() const { return "WebHID"; }

}  // namespace web
