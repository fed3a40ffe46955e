// isp_session_flash(): the one order of a flash (flash_order.h), each stage
// made of the session's own calls, the ones the 1.x calls drive, and told to
// the caller through its callbacks.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "ispdll/src/device_choice.h"
#include "ispdll/src/flash_order.h"
#include "ispdll/src/session.h"
#include "protocol/device.h"

namespace isp {

namespace {

using flash::Stage;

// How often a stage under way asks whether to stop.
constexpr int32_t kStopAskMs = 100;

// The caller's callbacks, each called only when given.
struct Told {
    isp_flash_callbacks cb{};

    void begun(Stage s) const {
        if (cb.stage_begun) cb.stage_begun(cb.user, static_cast<int32_t>(s));
    }
    void ended(Stage s) const {
        if (cb.stage_ended) cb.stage_ended(cb.user, static_cast<int32_t>(s));
    }
    void progress(Stage s, int32_t percent) const {
        if (cb.progress) cb.progress(cb.user, static_cast<int32_t>(s), percent);
    }
    int32_t stopNow() const { return cb.stop_now ? cb.stop_now(cb.user) : 0; }
};

// The options a caller's struct covers; the rest at their defaults.
bool readOptions(const isp_flash_options *given, isp_flash_options &options) {
    options = {};
    options.size = sizeof options;
    if (!given) return true;
    constexpr std::size_t kFirst = offsetof(isp_flash_options, allow_older) + sizeof(int32_t);
    if (given->size < kFirst) return false;
    std::memcpy(&options, given, std::min(given->size, sizeof options));
    options.size = sizeof options;
    return true;
}

// The steps of a flash through the session's calls; each failure is the
// session's last, as the call that failed left it.
class SessionSteps : public flash::Steps {
public:
    SessionSteps(Session &session, const char *where, const char *serial, const Told &told)
        : session_(session), where_(where), serial_(serial), told_(told) {}

    // What stop_now answered when it stopped the flash, else 0.
    int32_t stopped() const { return stopped_; }

    bool connect() override {
        if (session_.connectTo(where_, serial_) != 0) return false;
        if (told_.cb.taken) {
            isp_device_info device{};
            isp_firmware_info held{};
            session_.deviceInfo(&device);
            const bool says = session_.firmwareInfo(ISP_FIRMWARE_HELD, &held) == 0;
            told_.cb.taken(told_.cb.user, &device, says ? &held : nullptr);
        }
        return true;
    }
    bool check() override { return session_.checkFirmware(true) == 0; }
    bool operate(Stage stage) override {
        constexpr auto kPages = static_cast<int32_t>(device::kAppPages);
        // An operation that runs within its call (a link that keeps to its
        // thread) tells its progress as it goes; it ends before the call does.
        int32_t told = -1;  // nothing yet; 0 comes first
        const auto tell = [&](int32_t p) {
            if (told < 0) told_.progress(stage, told = 0);
            if (p != told) told_.progress(stage, told = p);
        };
        session_.followProgress(tell);
        const int32_t begun = stage == Stage::Erase     ? session_.erase(0, kPages, 0)
                              : stage == Stage::Program ? session_.program(0, static_cast<int32_t>(device::kAppSize))
                                                        : session_.verify(0, kPages, 0);
        session_.followProgress({});
        if (begun != 0) return false;
        if (told < 0) tell(0);
        for (int32_t p = told; p != 100;) {
            const int32_t now = session_.waitProgress(p, kStopAskMs);
            if (stopNow()) return false;
            if (now < 0) return false;
            tell(now);
            p = now;
        }
        return true;
    }
    bool start() override { return session_.executeFrom(ISP_START_APPLICATION) == 0 && session_.switchToUser() == 0; }
    void begun(Stage stage) override { told_.begun(stage); }
    void ended(Stage stage) override { told_.ended(stage); }
    bool stopNow() override { return (stopped_ = told_.stopNow()) != 0; }

private:
    Session &session_;
    const char *where_, *serial_;
    const Told &told_;
    int32_t stopped_ = 0;
};

}  // namespace

int32_t Session::flash(const char *where, const char *serial, const isp_flash_options *givenOptions,
                       const isp_flash_callbacks *callbacks, isp_flash_outcome *outcome) {
    const Told told{callbacks ? *callbacks : isp_flash_callbacks{}};
    SessionSteps steps(*this, where, serial, told);
    // Every way out but success: the failure made the flash's, the connection let go.
    const auto end = [&](Stage stage) {
        Failure why = error_.get();
        why.call = Call::Flash;
        disconnect();
        if (outcome) {
            *outcome = {};
            outcome->stage = static_cast<int32_t>(stage);
            outcome->kind = why.code;
            outcome->stopped = steps.stopped();
            copyText(outcome->reason, sizeof outcome->reason, why.text);
        }
        return error_.set(std::move(why));
    };

    isp_flash_options options;
    if (!readOptions(givenOptions, options)) {
        fail(ISP_ERR_BAD_ARGUMENT, Call::Flash, "options.size is too small for isp_flash_options");
        return end(Stage::None);
    }
    if (!where) {
        fail(ISP_ERR_BAD_ARGUMENT, Call::Flash, "no controller named");
        return end(Stage::None);
    }
    if (region_.empty()) {
        fail(ISP_ERR_NO_IMAGE, Call::Flash, "no firmware file loaded");
        return end(Stage::Check);
    }
    // The allowance of options.allow_older holds for the erase and program
    // that check again, and for them alone: the session's own comes back.
    struct Allowance {
        bool &flag;
        const bool was;
        ~Allowance() { flag = was; }
    } allowance{allowOlder_, allowOlder_};
    allowOlder_ = allowOlder_ || options.allow_older;

    const Stage failed = flash::runFlash(steps, options.dry_run != 0);
    if (steps.stopped())
        fail(ISP_ERR_CANCELLED, Call::Flash,
             std::string("stopped as asked during ") + flash::stageName(failed) +
                 ": the operation was aborted and the controller let go");
    if (failed != Stage::None) return end(failed);
    disconnect();  // a dry run lets go of it; a flash that started it is let go already
    if (outcome) *outcome = {};
    return 0;
}

}  // namespace isp
