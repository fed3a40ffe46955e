/*
 * Flashes one file to several controllers at once and gathers what became of each. The
 * supervisor's callbacks fill the shared results and done lists by flash id, while a single loop
 * waits on the workers' descriptors, redraws the bars and passes on a stop signal. The loop ends
 * when no descriptor is left to watch.
 */
#include "tools/gang.h"

#include <cstdio>
#include <poll.h>

#include "program/stop_signals.h"
#include "tools/report.h"
#include "tools/supervisor.h"

namespace tools {

std::vector<GangResult> flashAll(const std::string &file, const std::vector<isp_device_entry> &targets,
                                 const GangView &view, bool allowOlder) {
    // Sized before any worker starts, because the callbacks index both by f.id. This needs the
    // supervisor to number flashes from 0 in the order of the start calls, matching targets.
    std::vector<GangResult> results(targets.size());
    std::vector<bool> done(targets.size());
    Supervisor workers({[&](const Supervisor::Flash &f, const Event &e, const std::string &line) {
                            if (view.events) {
                                std::fputs(line.c_str(), stdout);
                                std::fflush(stdout);
                            }
                            if (e.kind == Event::Kind::Taken && e.held && view.taken) view.taken(f.id, *e.held);
                            if (view.stages && e.kind == Event::Kind::End)
                                std::fprintf(stderr, "%s: %s done\n", name(targets[f.id]).c_str(), e.stage.c_str());
                        },
                        [&](const Supervisor::Flash &f) {
                            results[f.id] = {f.outcome, f.held};
                            done[f.id] = true;
                        }},
                       allowOlder);
    for (const auto &t : targets) {
        if (program::stop::requested()) break;
        workers.start(file, {t.where, serialOf(t)});
    }

    bool forwarded = false, drawn = false;
    for (;;) {
        // Stop signals are let in only inside ppoll: none is missed between
        // this look and the wait.
        if (int sig = program::stop::requested(); sig && !forwarded) {
            // Passed on once only; the loop then keeps running so that the workers can report how
            // they ended.
            workers.forward(sig);
            forwarded = true;
        }
        std::vector<pollfd> fds;
        workers.watch(fds);
        if (fds.empty()) break;
        if (::ppoll(fds.data(), fds.size(), nullptr, program::stop::waitMask()) < 0) continue;  // a stop signal
        workers.take(fds, 0);
        if (view.bars) {
            std::fputs(workers.bars(drawn).c_str(), stderr);
            drawn = true;
        }
    }
    // A target left without a result gets 128 plus the signal: SIGINT, which is 2, gives 130.
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (!done[i])
            results[i].outcome = {128 + program::stop::requested(), "connect", "interrupted before it began",
                                  ISP_ERR_CANCELLED};
    return results;
}

}  // namespace tools
