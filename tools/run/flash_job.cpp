/*
 * Runs a flash through the library and turns the way it ended into an Outcome. flashController()
 * hands the whole sequence to isp_session_flash(), with Adapter passing its C callbacks on to the
 * tools' functions, while followOperation() polls a single operation that its caller has started.
 * Both report a stop through stoppedAt(), and other failures take their reason from the session.
 */
#include "tools/run/flash_job.h"

#include <csignal>
#include <cstring>

#include "ispdll.h"
#include "program/stop_signals.h"
#include "protocol/stage.h"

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

}  // namespace

Outcome stoppedAt(isp::flash::Stage stage, int sig) {
    return {stage, whyStopped(sig) + ": the operation was aborted and the controller let go", ISP_ERR_CANCELLED, sig};
}

void catchStopSignals() { program::stop::catchSignals({SIGHUP, SIGPIPE}); }

Outcome followOperation(isp_session *session, isp::flash::Stage stage, const Progress &progress,
                        const StopAsked &stop) {
    const char *name = isp::flash::stageName(stage);
    progress(name, 0);
    for (int p = 0; p != 100;) {
        // A short wait, so that a stop signal is seen promptly.
        int now = isp_session_wait_progress(session, p, 100);
        // Looked at before the result of the wait, so a stop wins over a failure, and even over a
        // 100 that came in the same round.
        if (const int sig = stop()) {
            isp_session_disconnect_bootloader(session);  // aborts the operation and tells the device
            return stoppedAt(stage, sig);
        }
        if (now < 0) return failed(session, stage);
        // A wait that brought no change is not reported again.
        if (now != p) progress(name, now);
        p = now;
    }
    return {};
}

Outcome failed(isp_session *session, isp::flash::Stage stage) {
    // Reason and code are taken before the disconnect, since they describe the session's last call
    // and the disconnect is another one.
    Outcome o{stage, isp_session_last_reason(session), isp_session_last_error_code(session)};
    isp_session_disconnect_bootloader(session);
    return o;
}

Outcome refusedAtCheck(isp_session *session) {
    Outcome o{isp::flash::Stage::Check,
              std::string(isp_session_last_reason(session)) + ": nothing was erased or written",
              isp_session_last_error_code(session)};
    // Only this refusal has an option that lifts it, so only it gets the hint.
    if (o.kind == ISP_ERR_OLDER_FIRMWARE) o.error += "; --allow-older flashes it all the same";
    return o;
}

namespace {

// The adapter of the library's flash to the tools' callbacks: stages as the
// progress of each (0 as it begins, 100 as it ends), a stop as the signal.
struct Adapter {
    // References to the caller's functions: the adapter must not outlive the call it was made for.
    // taken may be empty, but progress and stop are called without a test and must hold a
    // function.
    const Progress &progress;
    const Taken &taken;
    const StopAsked &stop;

    static Adapter &of(void *user) { return *static_cast<Adapter *>(user); }
    // Connect and check are told by the outcome alone, as before.
    static bool shown(int32_t stage) { return stage >= ISP_STAGE_ERASE && stage <= ISP_STAGE_START; }

    isp_flash_callbacks callbacks() {
        isp_flash_callbacks cb{};
        // The library hands this pointer back to each callback, where of() makes it the adapter
        // again, so the adapter must stay in place while the callbacks are in use. The lambdas
        // capture nothing, as a C function pointer requires.
        cb.user = this;
        cb.taken = [](void *u, const isp_device_info *, const isp_firmware_info *held) {
            if (of(u).taken) of(u).taken(held ? std::optional(*held) : std::nullopt);
        };
        cb.stage_begun = [](void *u, int32_t stage) {
            if (shown(stage)) of(u).progress(isp_stage_name(stage), 0);
        };
        // Together with stage_begun this frames each shown stage with 0 and 100, the values on
        // which EventStream sends its start and end lines.
        cb.stage_ended = [](void *u, int32_t stage) {
            if (shown(stage)) of(u).progress(isp_stage_name(stage), 100);
        };
        cb.progress = [](void *u, int32_t stage, int32_t percent) { of(u).progress(isp_stage_name(stage), percent); };
        cb.stop_now = [](void *u) { return static_cast<int32_t>(of(u).stop()); };
        return cb;
    }
};

}  // namespace

Outcome flashController(isp_session *session, const Controller &c, const Progress &progress, const Taken &taken,
                        const StopAsked &stop, bool dryRun) {
    Adapter adapter{progress, taken, stop};
    const isp_flash_callbacks callbacks = adapter.callbacks();
    isp_flash_options options{};
    options.size = sizeof options;
    options.dry_run = dryRun;
    isp_flash_outcome end{};
    if (isp_session_flash(session, c.where.c_str(), c.serial.c_str(), &options, &callbacks, &end) == 0) return {};
    // A refusal before any stage (no controller named) is the connect's: a failure always has a stage.
    auto stage = isp::flash::stageOf(end.stage).value_or(isp::flash::Stage::Connect);
    // An Outcome at Stage::None would read as success, although the flash failed.
    if (stage == isp::flash::Stage::None) stage = isp::flash::Stage::Connect;
    // Comes before the check's case, so a stop during the check is told as a stop and not as a
    // refused file.
    if (end.stopped) return stoppedAt(stage, end.stopped);
    if (stage == isp::flash::Stage::Check) return refusedAtCheck(session);
    return {stage, isp_session_last_reason(session), end.kind};
}

}  // namespace tools
