#include "tools/flash_job.h"

#include <csignal>
#include <cstring>

#include "ispdll.h"
#include "program/stop_signals.h"

namespace tools {
namespace {

// The library's calls, which start the text of its failures.
const char *const kCalls[] = {"ConnectToBootloader", "DisConnectBootloader", "LoadFile",
                              "EraseByPage",         "PartialProgram",       "VerifyByPage",
                              "GetTransProgress",    "ExecuteProgramFrom",   "SwitchToUserProgram"};

std::string whyStopped(int sig) {
    switch (sig) {
    case SIGINT: return "interrupted (SIGINT)";
    case SIGTERM: return "interrupted (SIGTERM)";
    case SIGHUP: return "interrupted (SIGHUP: the terminal went away)";
    case SIGPIPE: return "interrupted (SIGPIPE: nobody reads the output any more)";
    default: return std::string("interrupted (") + ::strsignal(sig) + ")";
    }
}

Outcome interrupted(const char *stage) {
    const int sig = program::stop::requested();
    DisConnectBootloader();  // aborts the operation and tells the device
    return {128 + sig, stage, whyStopped(sig) + ": the operation was aborted and the controller let go",
            ISP_ERR_CANCELLED};
}

bool stopping() { return program::stop::requested() != 0; }

// Follows the operation just started; kOk, the stage's failure, or the stop.
Outcome follow(const char *stage, int status, const Progress &progress) {
    progress(stage, 0);
    for (int p = 0; p != 100;) {
        // A short wait, so that a stop signal is seen promptly.
        int now = isp_wait_progress(p, 100);
        if (stopping()) return interrupted(stage);
        if (now < 0) return failed(status, stage);
        if (now != p) progress(stage, now);
        p = now;
    }
    return {};
}

}  // namespace

void catchStopSignals() { program::stop::catchSignals({SIGHUP, SIGPIPE}); }

std::string lastError() {
    std::string text = isp_last_error();
    const auto colon = text.find(": ");
    if (colon == std::string::npos) return text;
    const std::string call = text.substr(0, colon);
    bool named =
        call.rfind("isp_", 0) == 0 && call.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string::npos;
    for (const char *c : kCalls) named = named || call == c;
    return named ? text.substr(colon + 2) : text;
}

Outcome followOperation(const char *stage, int status, const Progress &progress) {
    return follow(stage, status, progress);
}

Outcome failed(int status, const char *stage) {
    Outcome o{status, stage, lastError(), isp_last_error_code()};
    DisConnectBootloader();
    return o;
}

Outcome refusedAtCheck() {
    Outcome o{kCheck, "check", lastError() + ": nothing was erased or written", isp_last_error_code()};
    if (o.kind == ISP_ERR_OLDER_FIRMWARE) o.error += "; --allow-older flashes it all the same";
    return o;
}

Outcome flashController(const std::string &file, const std::string &where, const Progress &progress,
                        const Taken &taken) {
    if (LoadFile(file.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) return failed(kLoad, "load");
    if (stopping()) return interrupted("connect");
    if (isp_connect_device(where.c_str()) != 0) return failed(kConnect, "connect");
    if (taken) {
        isp_firmware_info held{};
        taken(isp_get_firmware_info(ISP_FIRMWARE_HELD, &held) == 0 ? std::optional(held) : std::nullopt);
    }
    if (isp_check_firmware() != 0) {
        Outcome o = refusedAtCheck();
        DisConnectBootloader();
        return o;
    }
    if (stopping()) return interrupted("erase");
    if (EraseByPage(0, ISP_APP_PAGES, 0) != 0) return failed(kErase, "erase");
    if (auto o = follow("erase", kErase, progress); o.status) return o;
    if (stopping()) return interrupted("program");
    if (PartialProgram(0, ISP_APP_SIZE) != 0) return failed(kProgram, "program");
    if (auto o = follow("program", kProgram, progress); o.status) return o;
    if (stopping()) return interrupted("verify");
    if (VerifyByPage(0, ISP_APP_PAGES, 0) != 0) return failed(kVerify, "verify");
    if (auto o = follow("verify", kVerify, progress); o.status) return o;
    if (stopping()) return interrupted("start");
    progress("start", 0);
    if (ExecuteProgramFrom(ISP_START_APPLICATION) != 0 || SwitchToUserProgram() != 0) return failed(kStart, "start");
    progress("start", 100);
    return {};
}

}  // namespace tools
