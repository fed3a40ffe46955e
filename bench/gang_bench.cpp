// gang_bench: corvane-cli flashing 4 and 16 emulated controllers at once, at
// a real controller's pace, against flashing one. One thread and library
// session per controller should make many take hardly longer than one.
// Prints "gang N controllers: ... ratio X" (N's wall time / one's) for 4 and
// 16, then the host CPU per controller (corvane-cli and its workers, not
// the emulators) at each size.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli_runs.h"
#include "emulator_process.h"

namespace {

using bench::median;

// One `corvane-cli flash` over `count` freshly plugged controllers.
bench::CliRun flashOnce(const testsupport::PrivateBus &bus, int count) {
    std::vector<std::unique_ptr<testsupport::EmulatorProcess>> emulators;
    for (int i = 0; i < count; ++i)
        emulators.push_back(std::make_unique<testsupport::EmulatorProcess>(std::vector<std::string>{
            "--serial", "GANG" + std::to_string(i), "--flash", bus.file("flash" + std::to_string(i))}));
    std::vector<std::string> args = {"flash", "-q", CORVANE_DEMO_MTP};
    if (count > 1) args.insert(args.begin() + 1, "--all");
    return bench::timedCli("gang_bench", args);
}

}  // namespace

int main() {
    testsupport::PrivateBus bus;
    constexpr int kRuns = 3;
    const int sizes[] = {1, 4, 16};
    std::vector<double> wall[3], cpu[3];
    for (int run = 0; run < kRuns; ++run)
        for (int i = 0; i < 3; ++i) {
            const auto r = flashOnce(bus, sizes[i]);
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
