// isp_session_flash(): the one order of a flash (connect, check, erase,
// program, verify, start), each stage made of the session's own calls, the
// ones the 1.x calls drive, and told to the caller through its callbacks.
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <utility>

#include "ispdll/src/device_choice.h"
#include "ispdll/src/library.h"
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

}  // namespace

int32_t Library::flash(const char *where, const char *serial, const isp_flash_options *givenOptions,
                       const isp_flash_callbacks *callbacks, isp_flash_outcome *outcome) {
    const Told told{callbacks ? *callbacks : isp_flash_callbacks{}};
    int32_t stopped = 0;
    // Every way out but success: the failure made the flash's, the connection let go.
    const auto end = [&](Stage stage) {
        Failure why = error_.get();
        why.call = Call::Flash;
        disconnect();
        if (outcome) {
            *outcome = {};
            outcome->stage = static_cast<int32_t>(stage);
            outcome->kind = why.code;
            outcome->stopped = stopped;
            copyText(outcome->reason, sizeof outcome->reason, why.text);
        }
        return error_.set(std::move(why));
    };
    const auto stopAt = [&](Stage stage) {
        fail(ISP_ERR_CANCELLED, Call::Flash,
             std::string("stopped as asked during ") + flash::stageName(stage) +
                 ": the operation was aborted and the controller let go");
        return end(stage);
    };
    const auto asked = [&] { return stopped = told.stopNow(); };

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

    if (asked()) return stopAt(Stage::Connect);
    told.begun(Stage::Connect);
    if (connectTo(where, serial) != 0) return end(Stage::Connect);
    told.ended(Stage::Connect);
    if (callbacks && callbacks->taken) {
        isp_device_info device{};
        isp_firmware_info held{};
        deviceInfo(&device);
        const bool says = firmwareInfo(ISP_FIRMWARE_HELD, &held) == 0;
        callbacks->taken(callbacks->user, &device, says ? &held : nullptr);
    }

    told.begun(Stage::Check);  // the library's own look, touching nothing: no stop waits on it
    if (checkFirmware() != 0) return end(Stage::Check);
    told.ended(Stage::Check);
    if (options.dry_run) {
        disconnect();
        if (outcome) *outcome = {};
        return 0;
    }

    constexpr auto kPages = static_cast<int32_t>(device::kAppPages);
    const struct {
        Stage stage;
        int32_t (*begin)(Library &);
    } operations[] = {
        {Stage::Erase, [](Library &l) { return l.erase(0, kPages, 0); }},
        {Stage::Program, [](Library &l) { return l.program(0, static_cast<int32_t>(device::kAppSize)); }},
        {Stage::Verify, [](Library &l) { return l.verify(0, kPages, 0); }},
    };
    for (const auto &op : operations) {
        if (asked()) return stopAt(op.stage);
        told.begun(op.stage);
        const int32_t begun = op.begin(*this);
        if (begun != 0) return end(op.stage);
        told.progress(op.stage, 0);
        for (int32_t p = 0; p != 100;) {
            const int32_t now = waitProgress(p, kStopAskMs);
            if (asked()) return stopAt(op.stage);
            if (now < 0) return end(op.stage);
            if (now != p) told.progress(op.stage, now);
            p = now;
        }
        told.ended(op.stage);
    }

    if (asked()) return stopAt(Stage::Start);
    told.begun(Stage::Start);
    if (executeFrom(ISP_START_APPLICATION) != 0 || switchToUser() != 0) return end(Stage::Start);
    told.ended(Stage::Start);
    if (outcome) *outcome = {};
    return 0;
}

}  // namespace isp
