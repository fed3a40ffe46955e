// gang_bench: corvane-cli flashing four emulated controllers at once, at a
// real controller's pace, against flashing one. One worker process per
// controller should make four take hardly longer than one.
// Prints "gang 4 controllers: ... ratio X" (four's wall time / one's).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "emulator_process.h"
#include "tool_process.h"

namespace {

using Clock = std::chrono::steady_clock;

// Wall time of one `corvane-cli flash` over `count` freshly plugged
// controllers, in ms; negative when the flash failed.
double flashOnce(const testsupport::PrivateBus &bus, int count) {
    std::vector<std::unique_ptr<testsupport::EmulatorProcess>> emulators;
    for (int i = 0; i < count; ++i)
        emulators.push_back(std::make_unique<testsupport::EmulatorProcess>(std::vector<std::string>{
            "-q", "--serial", "GANG" + std::to_string(i), "--flash", bus.file("flash" + std::to_string(i))}));
    std::vector<std::string> args = {"flash", "-q", CORVANE_DEMO_MTP};
    if (count > 1) args.insert(args.begin() + 1, "--all");
    const auto start = Clock::now();
    auto result = testsupport::runTool(CORVANE_CLI_PATH, args);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (result.status != 0) std::fprintf(stderr, "gang_bench: flash of %d failed: %s", count, result.err.c_str());
    return result.status == 0 ? ms : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

}  // namespace

int main() {
    testsupport::PrivateBus bus;
    constexpr int kRuns = 3, kGang = 4;
    std::vector<double> one, four;
    for (int run = 0; run < kRuns; ++run) {
        one.push_back(flashOnce(bus, 1));
        four.push_back(flashOnce(bus, kGang));
    }
    if (*std::min_element(one.begin(), one.end()) < 0 || *std::min_element(four.begin(), four.end()) < 0) return 1;
    const double single = median(one), gang = median(four);
    std::printf("gang %d controllers: %.1f ms, one controller: %.1f ms (median of %d), ratio %.3f\n", kGang, gang,
                single, kRuns, gang / single);
    return 0;
}
