#pragma once
// What the benchmarks that run corvane-cli share: one run of it timed (wall
// clock, and the CPU of it and its workers), and the median of several.
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "tool_process.h"

namespace bench {

struct CliRun {
    double wallMs = -1;  // negative when the run failed (said on stderr)
    double cpuMs = 0;    // user + system of corvane-cli and its workers
};

inline double childCpuMs() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// Runs corvane-cli with args to its end. Whatever else the caller started
// must still be running, so that the children's CPU that grows meanwhile is
// the tool's (reaped by runTool) and its workers'.
inline CliRun timedCli(const char *bench, const std::vector<std::string> &args) {
    const double cpuBefore = childCpuMs();
    const auto start = std::chrono::steady_clock::now();
    const auto result = testsupport::runTool(CORVANE_CLI_PATH, args);
    CliRun run;
    run.wallMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    run.cpuMs = childCpuMs() - cpuBefore;
    if (result.status != 0) {
        std::fprintf(stderr, "%s: corvane-cli failed: %s", bench, result.err.c_str());
        run.wallMs = -1;
    }
    return run;
}

inline double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace bench
