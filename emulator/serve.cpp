#include "emulator/serve.h"

#include "emulator/bootloader.h"
#include "emulator/lines.h"
#include "emulator/stop_signals.h"
#include "emulator/timeline.h"
#include "protocol/device.h"

namespace emu {
namespace {

// Well beyond the time a host waits for a reply, so that the host gives up
// first even on a loaded machine.
constexpr auto kPause = std::chrono::milliseconds(device::kReplyTimeoutMs * 5 / 2);
// How long the replies before a detach may take to reach a host that reads
// nothing more: then the device detaches all the same.
constexpr auto kDrain = std::chrono::milliseconds(device::kReplyTimeoutMs);

}  // namespace

bool keepApplication(FlashMemory &flash, const Options &options) {
    if (!options.appVersion) return true;
    // Before the controller is plugged: faults are for what hosts do.
    Bootloader boot(
        flash, {}, {}, [](const isp::proto::Report &) {}, [](std::chrono::microseconds) {}, options.identity);
    if (boot.keep(*options.appVersion)) return true;
    std::fprintf(stderr, "corvane-emulator: --app-version: the record of the application could not be written: %s\n",
                 flash.error().c_str());
    return false;
}

Served serve(Link &link, FlashMemory &flash, const Options &options) {
    Timing timing;
    if (options.fast)
        timing = {std::chrono::microseconds(0), std::chrono::microseconds(0), std::chrono::microseconds(0),
                  std::chrono::microseconds(0)};
    Timeline time(timing.frame);
    Bootloader boot(
        flash, timing, options.flashFaults, [&](const isp::proto::Report &r) { time.queue(r); },
        [&](std::chrono::microseconds work) { time.busy(work); }, options.identity);
    bool stalled = false;
    // After Go, the device detaches (Leave) or restarts (Restart) once its
    // replies have gone out (or drainBy has passed), and the link's delay.
    auto after = Bootloader::Next::Stay;
    std::optional<Clock::time_point> pausedUntil, drainBy, detachAt;
    unsigned count = 0;
    auto resume = [&] {
        pausedUntil.reset();
        lines::resumed();
    };
    while (!stopRequested()) {
        auto now = Clock::now();
        while (link.canSend())
            if (auto reply = time.due(now)) link.send(*reply);
            else break;
        if (after != Bootloader::Next::Stay) {
            const bool sent = !time.pending() && link.canSend();
            if (!detachAt && (sent || now >= *drainBy)) detachAt = now + link.detachDelay();
            if (detachAt && now >= *detachAt) {
                if (after == Bootloader::Next::Leave) {
                    lines::startedApplication(options.quiet);
                    return Served::Started;
                }
                if (!link.restart()) return Served::Failed;
                after = Bootloader::Next::Stay;
                drainBy.reset();
                detachAt.reset();
                continue;
            }
        }
        if (pausedUntil && now >= *pausedUntil) resume();

        const bool reading = after == Bootloader::Next::Stay && !pausedUntil;
        Link::Wait wait;
        wait.reading = reading && time.canReceive(now);
        // A reply the link cannot take yet waits for the link, not the clock.
        wait.sending = !link.canSend() && (time.pending() || (drainBy && !detachAt));
        wait.until = time.nextEvent(reading && !wait.reading, !wait.sending);
        for (auto at : {pausedUntil, detachAt ? detachAt : drainBy})
            if (at && (!wait.until || *at < *wait.until)) wait.until = at;
        isp::proto::Report r{};
        const auto event = link.await(wait, r);
        // Nothing reaches a paused device but what a host sent before it hung up.
        if (pausedUntil && event != Link::Event::None) resume();
        if (event == Link::Event::Failed) return Served::Failed;
        if (event == Link::Event::HostLeft) time.drop();
        if (event != Link::Event::Report) continue;

        time.received(Clock::now());
        link.counted();
        const unsigned n = ++count;
        for (auto at : {options.vanishAt, options.stallAt, options.garbageAt, options.cutAt, options.pauseAt})
            if (at == n) link.note("fault at report %u (host: %s)\n", n, link.holder().c_str());
        if (options.vanishAt == n) return Served::Gone;
        if (options.stallAt == n) stalled = true;
        if (stalled) continue;
        if (options.garbageAt == n) {
            isp::proto::Report junk;
            junk.fill(0xA5);
            time.queue(junk);
            continue;
        }
        if (options.cutAt == n) boot.armPowerCut();
        const auto next = boot.handle(r);
        if (next == Bootloader::Next::PowerCut) return Served::Gone;
        if (next != Bootloader::Next::Stay) {
            after = next;
            drainBy = Clock::now() + kDrain;
        }
        if (options.pauseAt == n) {
            pausedUntil = Clock::now() + kPause;
            lines::paused(n);
        }
    }
    return Served::Stopped;
}

}  // namespace emu
