#include "tools/corvane-cli/controller_choice.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdio>
#include <string>

#include "program/command_line.h"
#include "program/json.h"
#include "tools/corvane-cli/output.h"
#include "tools/run/report.h"

namespace tools::cli {

namespace cmdline = program::cmdline;
namespace json = program::json;
using isp::flash::Stage;

std::optional<std::vector<isp_device_entry>> attached(const Settings &s) {
    std::vector<isp_device_entry> entries(8);
    for (;;) {
        int n = isp_session_list_devices(s.session, entries.data(), static_cast<int32_t>(entries.size()));
        if (n < 0) {
            sayNotes(s);
            return std::nullopt;
        }
        if (n <= static_cast<int>(entries.size())) {
            entries.resize(static_cast<std::size_t>(std::max(0, n)));
            sayNotes(s);
            return entries;
        }
        entries.resize(static_cast<std::size_t>(n));  // more arrived meanwhile: ask again
    }
}

Outcome lookFailed(const Settings &s) {
    return {Stage::Connect, isp_session_last_reason(s.session), isp_session_last_error_code(s.session)};
}

namespace {

// --expect N: waits, woken by each arrival, until N controllers are
// attached or --wait's time is up (no --wait: does not wait).
std::optional<Outcome> awaitExpected(const Settings &s) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + std::chrono::milliseconds(s.waitMs.value_or(0));
    const bool forEver = s.waitMs == INT_MAX;
    std::vector<isp_device_entry> known;
    for (;;) {
        auto now = attached(s);
        if (!now) return lookFailed(s);
        known = std::move(*now);
        if (known.size() >= s.expect) return std::nullopt;
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!forEver && left <= 0)
            return Outcome{Stage::Connect,
                           std::to_string(known.size()) + " of the " + std::to_string(s.expect) +
                               " controllers expected attached" +
                               (s.waitMs ? " after " + std::to_string(*s.waitMs / 1000) + " s" : "") +
                               (s.waitMs ? "" : " (--wait waits for the others)"),
                           ISP_ERR_NO_DEVICE};
        if (s.verbose && !s.json)
            std::fprintf(stderr, "corvane-cli: %zu of %zu controllers attached; waiting\n", known.size(), s.expect);
        std::vector<isp_device_entry> changed(known.size() + 16);
        const int n = isp_session_wait_device_change(
            s.session, known.data(), static_cast<int32_t>(known.size()), changed.data(),
            static_cast<int32_t>(changed.size()),
            forEver ? INT32_MAX : static_cast<int32_t>(std::min<long long>(left, INT32_MAX)));
        if (n < 0 && isp_session_last_error_code(s.session) != ISP_ERR_NO_DEVICE) return lookFailed(s);
    }
}

std::string candidates(const Settings &s, const std::vector<isp_device_entry> &all) {
    std::string text;
    for (const auto &e : all) text += "  " + line(e, serialOf(s.session, e)) + "\n";
    return text;
}

// Refuses to guess among several controllers: says why and lists them.
int refuseChoice(const Settings &s, const std::string &why, const std::vector<isp_device_entry> &among) {
    if (s.json)
        printJson(jsonFailure(cmdline::kUsageStatus, "choose", ISP_ERR_BAD_ARGUMENT, why,
                              json::Object().add("candidates", jsonList(s.session, among))));
    else std::fprintf(stderr, "corvane-cli: %s:\n%s", why.c_str(), candidates(s, among).c_str());
    return cmdline::kUsageStatus;
}

// Each entry with the place and the whole serial it is taken by.
std::vector<Target> targetsOf(const Settings &s, const std::vector<isp_device_entry> &entries) {
    std::vector<Target> targets;
    for (const auto &e : entries) targets.push_back({e, controllerOf(s.session, e)});
    return targets;
}

}  // namespace

std::optional<Outcome> awaitControllers(const Settings &s) {
    if (s.expect) return awaitExpected(s);
    if (!s.waitMs) return std::nullopt;
    std::vector<std::string> which = s.wanted.empty() ? std::vector<std::string>{""} : s.wanted;
    for (const auto &w : which) {
        if (s.verbose && !s.json)
            std::fprintf(stderr, "corvane-cli: waiting for %s\n", w.empty() ? "a controller" : w.c_str());
        const bool arrived = isp_session_wait_device(s.session, w.c_str(), *s.waitMs) == 0;
        sayNotes(s);
        if (!arrived) return lookFailed(s);
    }
    return std::nullopt;
}

std::variant<std::vector<Target>, int> choose(const Settings &s) {
    if (auto o = awaitControllers(s)) return report(s, *o);
    auto found = attached(s);
    if (!found) return report(s, lookFailed(s));
    // Not const: returned whole, it moves into the result rather than being
    // copied (GCC 14 misreads the copy of a one-entry list as out of bounds).
    auto &all = *found;
    if (all.empty())
        return report(s, {Stage::Connect,
                          "no controller attached: hold one in its bootloader mode as you plug it in, "
                          "or add --wait to wait for it",
                          ISP_ERR_NO_DEVICE});
    if (s.all) return targetsOf(s, all);
    if (s.wanted.empty()) {
        if (all.size() == 1) return targetsOf(s, all);
        return refuseChoice(s,
                            std::to_string(all.size()) +
                                " controllers attached; choose one with --serial or --path (or flash them all "
                                "with --all)",
                            all);
    }
    std::vector<isp_device_entry> chosen;
    for (const auto &w : s.wanted) {
        std::vector<isp_device_entry> matches;
        for (const auto &e : all)
            if (w == serialOf(s.session, e) || w == e.where) matches.push_back(e);
        if (matches.empty()) {
            std::string why = "no controller " + w + " among those attached:\n" + candidates(s, all);
            why.pop_back();
            return report(s, {Stage::Connect, why, ISP_ERR_NO_DEVICE});
        }
        // Two controllers with one serial: taking either would be a guess.
        if (matches.size() > 1)
            return refuseChoice(
                s, std::to_string(matches.size()) + " controllers match " + w + "; choose one with --path", matches);
        const auto &it = matches.front();
        if (std::none_of(chosen.begin(), chosen.end(),
                         [&](const isp_device_entry &e) { return std::string(e.where) == it.where; }))
            chosen.push_back(it);
    }
    return targetsOf(s, chosen);
}

}  // namespace tools::cli
