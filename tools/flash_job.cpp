/*
 * Takes one controller through connect, check, erase, program, verify and start, stopping at the
 * first step that fails or at a stop request. The long stages share follow(), which polls the
 * session and reports percents until 100. Failures end in failed() and stops in interrupted(),
 * both of which disconnect, so their callers just return the Outcome; refusedAtCheck() leaves that
 * to its caller.
 */
#include "tools/flash_job.h"

#include <csignal>
#include <cstring>

#include "ispdll.h"
#include "program/stop_signals.h"

namespace tools {
namespace {

std::string whyStopped(int sig) {
    switch (sig) {
    case SIGINT: return "interrupted (SIGINT)";
    case SIGTERM: return "interrupted (SIGTERM)";
    case SIGHUP: return "interrupted (SIGHUP: the terminal went away)";
    case SIGPIPE: return "interrupted (SIGPIPE: nobody reads the output any more)";
    default: return std::string("interrupted (") + ::strsignal(sig) + ")";
    }
}

// The status follows the shell's convention: SIGINT is 2, so it gives 130.
Outcome interrupted(isp_session *session, const char *stage, int sig) {
    isp_session_disconnect_bootloader(session);  // aborts the operation and tells the device
    return {128 + sig, stage, whyStopped(sig) + ": the operation was aborted and the controller let go",
            ISP_ERR_CANCELLED};
}

// Follows the operation just started; kOk, the stage's failure, or the stop.
Outcome follow(isp_session *session, const char *stage, int status, const Progress &progress, const StopAsked &stop) {
    // Reported before the first wait, so the stage shows even while the device has made no
    // headway.
    progress(stage, 0);
    // p is the last percent seen: if the waits return 0, 40 and 100, progress hears 40 and 100,
    // and the loop ends without a further wait.
    for (int p = 0; p != 100;) {
        // A short wait, so that a stop signal is seen promptly.
        int now = isp_session_wait_progress(session, p, 100);
        // Asked before the result is looked at, so a stop wins over a failure seen in the same
        // round, and also over a finished stage.
        if (const int sig = stop()) return interrupted(session, stage, sig);
        if (now < 0) return failed(session, status, stage);
        if (now != p) progress(stage, now);
        p = now;
    }
    return {};
}

}  // namespace

void catchStopSignals() { program::stop::catchSignals({SIGHUP, SIGPIPE}); }

Outcome followOperation(isp_session *session, const char *stage, int status, const Progress &progress,
                        const StopAsked &stop) {
    return follow(session, stage, status, progress, stop);
}

Outcome failed(isp_session *session, int status, const char *stage) {
    // The reason and code are copied before the disconnect, which is itself a call on the session
    // and could replace them.
    Outcome o{status, stage, isp_session_last_reason(session), isp_session_last_error_code(session)};
    isp_session_disconnect_bootloader(session);
    return o;
}

// Reads the session's last error, so it has to come right after the refused check, before another
// call on the session.
Outcome refusedAtCheck(isp_session *session) {
    Outcome o{kCheck, "check", std::string(isp_session_last_reason(session)) + ": nothing was erased or written",
              isp_session_last_error_code(session)};
    if (o.kind == ISP_ERR_OLDER_FIRMWARE) o.error += "; --allow-older flashes it all the same";
    return o;
}

Outcome flashController(isp_session *session, const Controller &c, const Progress &progress, const Taken &taken,
                        const StopAsked &stop) {
    if (const int sig = stop()) return interrupted(session, "connect", sig);
    if (isp_session_connect_device(session, c.where.c_str(), c.serial.c_str()) != 0)
        return failed(session, kConnect, "connect");
    if (taken) {
        isp_firmware_info held{};
        taken(isp_session_get_firmware_info(session, ISP_FIRMWARE_HELD, &held) == 0 ? std::optional(held)
                                                                                    : std::nullopt);
    }
    // Comes before the erase, so a refused image leaves the application in the controller as it
    // was.
    if (isp_session_check_firmware(session) != 0) {
        Outcome o = refusedAtCheck(session);
        isp_session_disconnect_bootloader(session);
        return o;
    }
    // The order matters: pages are erased before they are programmed, and the controller starts
    // only an application verified since it was last programmed.
    const struct {
        const char *stage;
        int status;
        int32_t (*begin)(isp_session *);
    } stages[] = {
        {"erase", kErase, [](isp_session *s) { return isp_session_erase_by_page(s, 0, ISP_APP_PAGES, 0); }},
        {"program", kProgram, [](isp_session *s) { return isp_session_partial_program(s, 0, ISP_APP_SIZE); }},
        {"verify", kVerify, [](isp_session *s) { return isp_session_verify_by_page(s, 0, ISP_APP_PAGES, 0); }},
    };
    for (const auto &st : stages) {
        if (const int sig = stop()) return interrupted(session, st.stage, sig);
        if (st.begin(session) != 0) return failed(session, st.status, st.stage);
        // A nonzero status is a failure or a stop, and follow() has let go of the controller in
        // both cases.
        if (auto o = follow(session, st.stage, st.status, progress, stop); o.status) return o;
    }
    // The last point at which a stop is honoured; from here the start runs to its end.
    if (const int sig = stop()) return interrupted(session, "start", sig);
    progress("start", 0);
    if (isp_session_execute_program_from(session, ISP_START_APPLICATION) != 0 ||
        isp_session_switch_to_user_program(session) != 0)
        return failed(session, kStart, "start");
    progress("start", 100);
    return {};
}

}  // namespace tools
