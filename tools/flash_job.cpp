#include "tools/flash_job.h"

#include "ispdll.h"

namespace tools {

volatile std::sig_atomic_t g_stopSignal = 0;

namespace {

void onStopSignal(int sig) { g_stopSignal = sig; }

Outcome interrupted(const char *stage) {
    DisConnectBootloader();  // aborts the operation and tells the device
    return {128 + g_stopSignal, stage, "interrupted: the operation was aborted and the controller let go",
            isp_error_name(ISP_ERR_CANCELLED)};
}

// Follows the operation just started; kOk, the stage's failure, or the stop.
Outcome follow(const char *stage, int status, const Progress &progress) {
    progress(stage, 0);
    for (int p = 0; p != 100;) {
        // A short wait, so that a stop signal is seen promptly.
        int now = isp_wait_progress(p, 100);
        if (g_stopSignal) return interrupted(stage);
        if (now < 0) return failed(status, stage);
        if (now != p) progress(stage, now);
        p = now;
    }
    return {};
}

}  // namespace

void catchStopSignals() {
    struct sigaction sa {};
    sa.sa_handler = onStopSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

Outcome failed(int status, const char *stage) {
    Outcome o{status, stage, isp_last_error(), isp_error_name(isp_last_error_code())};
    DisConnectBootloader();
    return o;
}

Outcome flashController(const std::string &file, const std::string &where, const Progress &progress) {
    if (LoadFile(file.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) return failed(kLoad, "load");
    if (isp_connect_device(where.c_str()) != 0) return failed(kConnect, "connect");
    if (g_stopSignal) return interrupted("connect");
    if (EraseByPage(0, ISP_APP_PAGES, 0) != 0) return failed(kErase, "erase");
    if (auto o = follow("erase", kErase, progress); o.status) return o;
    if (PartialProgram(0, ISP_APP_SIZE) != 0) return failed(kProgram, "program");
    if (auto o = follow("program", kProgram, progress); o.status) return o;
    if (VerifyByPage(0, ISP_APP_PAGES, 0) != 0) return failed(kVerify, "verify");
    if (auto o = follow("verify", kVerify, progress); o.status) return o;
    if (g_stopSignal) return interrupted("start");
    progress("start", 0);
    if (ExecuteProgramFrom(ISP_START_APPLICATION) != 0 || SwitchToUserProgram() != 0) return failed(kStart, "start");
    progress("start", 100);
    return {};
}

}  // namespace tools
