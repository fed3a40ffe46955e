#include "tools/corvane-cli/gang.h"

#include <cstdio>
#include <memory>
#include <string>

#include "ispdll.h"

#include "program/stop_signals.h"
#include "program/streams.h"
#include "tools/corvane-cli/recording.h"
#include "tools/run/report.h"

namespace tools {
namespace {

// One line per flash, "LABEL STAGE [####    ]  42%" (a flash that failed:
// how it ended), for a terminal; again moves back up over the lines drawn
// before.
std::string bars(const std::vector<std::unique_ptr<Supervisor::Flash>> &flashes, bool again) {
    std::string screen = again ? "\x1b[" + std::to_string(flashes.size()) + "A" : "";
    for (const auto &f : flashes) {
        const std::string &label = f->controller.serial.empty() ? f->controller.where : f->controller.serial;
        const std::string stage = f->stage.empty() ? isp::flash::stageName(isp::flash::Stage::Connect) : f->stage;
        const bool failed = f->reported && !f->outcome.ok();
        std::string state = progressBar(f->ended ? 100 : f->percent);
        if (failed)
            state = (f->outcome.signal ? "interrupted: " : "failed: ") + std::string(isp_error_name(f->outcome.kind));
        char text[160];
        std::snprintf(text, sizeof text, "%-28.28s %-8s %s", label.c_str(),
                      failed ? f->outcome.stageName() : stage.c_str(), state.c_str());
        screen += std::string("\r") + text + "\x1b[K\n";
    }
    return screen;
}

}  // namespace

std::vector<GangResult> flashAll(int image, const std::vector<Controller> &targets, const GangView &view,
                                 const GangSettings &settings) {
    std::vector<GangResult> results(targets.size());
    std::vector<bool> done(targets.size());
    std::size_t next = 0;
    bool drawn = false;
    Supervisor supervisor(isolationFor(settings.isolate), image, settings.allowOlder);
    Supervisor::Policy policy;
    policy.next = [&]() -> std::optional<Supervisor::Take> {
        if (next == targets.size()) return std::nullopt;
        return Supervisor::Take{targets[next], next++};
    };
    policy.event = [&](const Supervisor::Flash &f, const Event &e, const std::string &line) {
        std::string recorded;
        if (settings.recording) {
            const auto committed = settings.recording->follow(f, e);
            if (e.kind == Event::Kind::Result) {
                results[f.id].recordId = committed.id;
                recorded = settings.recording->recordedLine(f, line, committed.id);
            }
        }
        if (view.events) {
            std::fputs((recorded + line).c_str(), stdout);
            std::fflush(stdout);
        }
        if (e.kind == Event::Kind::Taken && e.held && view.taken) view.taken(f.id, *e.held);
        if (view.progress && (e.kind == Event::Kind::Start || e.kind == Event::Kind::Progress))
            view.progress(e.stage.c_str(), e.kind == Event::Kind::Start ? 0 : e.percent);
        if (view.stages && e.kind == Event::Kind::End)
            std::fprintf(stderr, "%s: %s done\n", name(targets[f.id]).c_str(), e.stage.c_str());
    };
    policy.done = [&](const Supervisor::Flash &f) {
        results[f.id].outcome = f.outcome;
        results[f.id].held = f.held;
        done[f.id] = true;
    };
    policy.say = [&](const std::string &text) {
        if (view.bars || view.stages) program::streams::errorLine(text);
    };
    policy.drawn = [&] {
        if (!view.bars) return;
        std::fputs(bars(supervisor.flashes(), drawn).c_str(), stderr);
        drawn = true;
    };
    policy.keepDone = true;
    supervisor.run(policy);
    if (view.bars && drawn) {
        int flashed = 0;
        for (const auto &r : results) flashed += r.outcome.ok();
        std::fprintf(stderr, "%d flashed, %d failed of %zu\n", flashed, static_cast<int>(targets.size()) - flashed,
                     targets.size());
    }
    for (std::size_t i = 0; i < targets.size(); ++i)
        if (!done[i])
            results[i].outcome = {isp::flash::Stage::Connect, "interrupted before it began", ISP_ERR_CANCELLED,
                                  program::stop::requested()};
    return results;
}

}  // namespace tools
