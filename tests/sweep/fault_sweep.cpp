// fault_sweep: flashes an emulated controller through the library again and
// again, each time with one fault at one report of the sequence (the device
// vanishes, stops answering, or loses power half way through a page), then
// plugs it in again and flashes it cleanly. Exits non-zero on any false
// success, hang, late failure, touched bootloader, started half-written
// image, or failed recovery.
//   fault_sweep [--step N]    every N-th report (default 1: all of them)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "emulator_process.h"
#include "device_flash.h"
#include "ispdll.h"
#include "progress.h"

namespace {

using Clock = std::chrono::steady_clock;
using Bytes = std::vector<unsigned char>;

constexpr auto kFailureBound = std::chrono::seconds(5);        // a failure must be known by then
constexpr auto kHangBound = std::chrono::milliseconds(15000);  // an operation still running then hangs

struct Run {
    bool success = false;
    bool hang = false;
    Clock::duration failedAfter{};  // from the failing call to its failure showing
};

// Waits for the operation just started; false when it failed or hung.
bool finish(Run &run, Clock::time_point started) {
    const auto followed = testsupport::followProgress(isp_wait_progress, kHangBound);
    if (followed.last() == 100) return true;
    run.hang = !followed.ended;
    run.failedAfter = Clock::now() - started;
    return false;
}

// One flash as the window runs it: connect, erase, program, verify, start.
Run flashOnce() {
    Run run;
    auto step = [&](auto call, bool async) {
        const auto t0 = Clock::now();
        if (call() != 0) {
            run.failedAfter = Clock::now() - t0;
            return false;
        }
        return !async || finish(run, t0);
    };
    run.success = step(ConnectToBootloader, false) && step([] { return EraseByPage(0, ISP_APP_PAGES, 0); }, true) &&
                  step([] { return PartialProgram(0, ISP_APP_SIZE); }, true) &&
                  step([] { return VerifyByPage(0, ISP_APP_PAGES, 0); }, true) &&
                  step([] { return ExecuteProgramFrom(ISP_START_APPLICATION); }, false) &&
                  step(SwitchToUserProgram, false);
    DisConnectBootloader();
    return run;
}

struct Tally {
    int points = 0, falseSuccesses = 0, hangs = 0, lateFailures = 0, bootloaderTouched = 0, halfWrittenStarted = 0,
        failedRecoveries = 0, successes = 0;
    int bad() const {
        return falseSuccesses + hangs + lateFailures + bootloaderTouched + halfWrittenStarted + failedRecoveries;
    }
};

class Sweep {
public:
    explicit Sweep(const testsupport::PrivateBus &bus)
        : flashFile_(bus.file("flash.bin")), image_(testsupport::demoRegion()) {}

    // Reports in a clean flash, counted by the emulator.
    unsigned reportsInAFlash() {
        std::filesystem::remove(flashFile_);
        testsupport::EmulatorProcess emulator({"--fast", "--flash", flashFile_});
        flashOnce();
        std::string line;
        emulator.awaitLine("unplugged", 20000, &line);
        return static_cast<unsigned>(std::strtoul(line.substr(line.find("after ") + 6).c_str(), nullptr, 10));
    }

    void point(const std::string &fault, Tally &tally) {
        ++tally.points;
        std::filesystem::remove(flashFile_);
        Run run;
        bool started = false;
        {
            testsupport::EmulatorProcess emulator({"--fast", "--flash", flashFile_, "--fault", fault});
            run = flashOnce();
            emulator.unplug();
            started = emulator.awaitLine("started", 1000);
        }
        const bool complete = region() == image_;
        auto complain = [&](int &count, const char *what) {
            ++count;
            std::printf("  %-12s %s\n", fault.c_str(), what);
        };
        if (run.success) ++tally.successes;
        if (run.success && !complete) complain(tally.falseSuccesses, "reported success, flash differs");
        if (run.hang) complain(tally.hangs, "hung");
        if (!run.success && !run.hang && run.failedAfter > kFailureBound) complain(tally.lateFailures, "failed late");
        if (started && !complete) complain(tally.halfWrittenStarted, "started a half-written image");
        if (!testsupport::bootloaderIntact(flashFile_)) complain(tally.bootloaderTouched, "bootloader pages changed");

        testsupport::EmulatorProcess replugged({"--fast", "--flash", flashFile_});
        if (!flashOnce().success || region() != image_) complain(tally.failedRecoveries, "next flash failed");
    }

private:
    Bytes region() const { return testsupport::applicationRegion(flashFile_); }

    std::string flashFile_;
    Bytes image_;
};

}  // namespace

int main(int argc, char **argv) {
    unsigned step = 1;
    if (argc == 3 && std::strcmp(argv[1], "--step") == 0) step = std::max(1, std::atoi(argv[2]));
    testsupport::PrivateBus bus;
    if (LoadFile(CORVANE_DEMO_MTP, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "fault_sweep: %s\n", isp_last_error());
        return 2;
    }
    Sweep sweep(bus);
    const unsigned reports = sweep.reportsInAFlash();
    if (reports == 0) {
        std::fprintf(stderr, "fault_sweep: the clean flash did not run\n");
        return 2;
    }
    std::printf("a clean flash takes %u reports; a point every %u report(s)\n", reports, step);
    Tally tally;
    for (const char *kind : {"vanish", "stall", "cut"})
        for (unsigned n = 1; n <= reports; n += step) sweep.point(std::string(kind) + "@" + std::to_string(n), tally);
    std::printf(
        "points tried %d (flash still succeeded at %d)\nfalse successes %d\nhangs %d\nfailed recoveries %d\n"
        "late failures %d\nbootloader touched %d\nhalf-written images started %d\n",
        tally.points, tally.successes, tally.falseSuccesses, tally.hangs, tally.failedRecoveries, tally.lateFailures,
        tally.bootloaderTouched, tally.halfWrittenStarted);
    return tally.bad() == 0 ? 0 : 1;
}
