// gang_bench: corvane-cli flashing 4 and 16 emulated controllers at once, at
// a real controller's pace, against flashing one. One thread and library
// session per controller should make many take hardly longer than one.
// Prints "gang N controllers: ... ratio X" (N's wall time / one's) for 4 and
// 16, then the host CPU per controller (corvane-cli and its workers, not
// the emulators) at each size.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <sys/resource.h>
#include <vector>

#include "emulator_process.h"
#include "tool_process.h"

namespace {

using Clock = std::chrono::steady_clock;

struct Run {
    double wallMs = -1;  // negative when the flash failed
    double cpuMs = 0;    // user + system of corvane-cli and its workers
};

double childCpuMs() {
    rusage u{};
    ::getrusage(RUSAGE_CHILDREN, &u);
    auto ms = [](const timeval &t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// One `corvane-cli flash` over `count` freshly plugged controllers.
Run flashOnce(const testsupport::PrivateBus &bus, int count) {
    std::vector<std::unique_ptr<testsupport::EmulatorProcess>> emulators;
    for (int i = 0; i < count; ++i)
        emulators.push_back(std::make_unique<testsupport::EmulatorProcess>(std::vector<std::string>{
            "--serial", "GANG" + std::to_string(i), "--flash", bus.file("flash" + std::to_string(i))}));
    std::vector<std::string> args = {"flash", "-q", CORVANE_DEMO_MTP};
    if (count > 1) args.insert(args.begin() + 1, "--all");
    // The emulators are still running, so the children's CPU that grows
    // meanwhile is the tool's (reaped by runTool) and its workers'.
    const double cpuBefore = childCpuMs();
    const auto start = Clock::now();
    auto result = testsupport::runTool(CORVANE_CLI_PATH, args);
    Run run;
    run.wallMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    run.cpuMs = childCpuMs() - cpuBefore;
    if (result.status != 0) {
        std::fprintf(stderr, "gang_bench: flash of %d failed: %s", count, result.err.c_str());
        run.wallMs = -1;
    }
    return run;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    testsupport::PrivateBus bus;
    constexpr int kRuns = 3;
    const int sizes[] = {1, 4, 16};
    std::vector<double> wall[3], cpu[3];
    for (int run = 0; run < kRuns; ++run)
        for (int i = 0; i < 3; ++i) {
            const Run r = flashOnce(bus, sizes[i]);
            if (r.wallMs < 0) return 1;
            wall[i].push_back(r.wallMs);
            cpu[i].push_back(r.cpuMs / sizes[i]);
        }
    const double single = median(wall[0]);
    for (int i = 1; i < 3; ++i)
        std::printf("gang %d controllers: %.1f ms, one controller: %.1f ms (median of %d), ratio %.3f\n", sizes[i],
                    median(wall[i]), single, kRuns, median(wall[i]) / single);
    std::printf("host CPU per controller: %.1f ms alone, %.1f ms in 4, %.1f ms in 16 (median of %d)\n", median(cpu[0]),
                median(cpu[1]), median(cpu[2]), kRuns);
    return 0;
}
