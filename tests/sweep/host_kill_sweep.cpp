// host_kill_sweep: kills the host in the middle of a flash, at every report
// index, and checks that a fresh host then flashes the same controller.
// The host is corvane-cli, a separate process; the emulated controller stops
// taking reports after the N-th (a pause that ends when the host hangs up),
// the host is killed there (SIGKILL, then SIGINT), and a new corvane-cli
// flashes. Exits non-zero on any failed recovery, hang or touched bootloader.
//   host_kill_sweep [--step N]    every N-th report (default 1: all of them)
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

#include "child_exit.h"
#include "device_flash.h"
#include "emulator_process.h"

extern char **environ;

namespace {

constexpr int kBoundMs = 20000;  // a host still running then hangs

// corvane-cli flash of the demo firmware, its output discarded.
pid_t startHost() {
    posix_spawn_file_actions_t quiet;
    posix_spawn_file_actions_init(&quiet);
    posix_spawn_file_actions_addopen(&quiet, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&quiet, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::string program = CORVANE_CLI_PATH, verb = "flash", file = CORVANE_DEMO_MTP;
    char *argv[] = {program.data(), verb.data(), file.data(), nullptr};
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), &quiet, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&quiet);
    return pid;
}

// The host's wait status, or -1 when it is still running after the bound
// (it is then killed).
int awaitHost(pid_t pid) {
    if (auto status = testsupport::awaitChildExit(pid, kBoundMs)) return *status;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    return -1;
}

struct Tally {
    int points = 0, killed = 0, finishedFirst = 0, hangs = 0, failedRecoveries = 0, bootloaderTouched = 0;
    int bad() const { return hangs + failedRecoveries + bootloaderTouched; }
};

class Sweep {
public:
    explicit Sweep(const testsupport::PrivateBus &bus) : flashFile_(bus.file("flash.bin")) {}

    // Reports in a clean flash, counted by the emulator.
    unsigned reportsInAFlash() {
        std::filesystem::remove(flashFile_);
        testsupport::EmulatorProcess emulator({"--fast", "--flash", flashFile_});
        if (awaitHost(startHost()) != 0) return 0;
        std::string line;
        emulator.awaitLine("unplugged", kBoundMs, &line);
        return static_cast<unsigned>(std::strtoul(line.substr(line.find("after ") + 6).c_str(), nullptr, 10));
    }

    void point(unsigned report, int sig, Tally &tally) {
        ++tally.points;
        const std::string where = std::string(sig == SIGKILL ? "SIGKILL" : "SIGINT") + "@" + std::to_string(report);
        auto complain = [&](int &count, const char *what) {
            ++count;
            std::printf("  %-14s %s\n", where.c_str(), what);
        };
        std::filesystem::remove(flashFile_);
        testsupport::EmulatorProcess emulator(
            {"--fast", "--flash", flashFile_, "--fault", "pause@" + std::to_string(report)});
        const pid_t host = startHost();
        if (!emulator.awaitLine("paused", kBoundMs)) {
            ::kill(host, SIGKILL);
            ::waitpid(host, nullptr, 0);
            return complain(tally.hangs, "the flash never reached the report");
        }
        ::kill(host, sig);
        const int status = awaitHost(host);
        if (status == -1) return complain(tally.hangs, "the killed host did not end");
        if (WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 128 + sig)) ++tally.killed;

        // The application is started only after the last report: nothing left to recover.
        int next = 0;
        if (emulator.awaitLine("started", 0)) ++tally.finishedFirst;
        else next = awaitHost(startHost());
        if (next > 0 && emulator.awaitLine("started", 1000)) {  // it left just before the next host came
            ++tally.finishedFirst;
            next = 0;
        }
        emulator.unplug();
        if (next == -1) complain(tally.hangs, "the next host hung");
        else if (next != 0) complain(tally.failedRecoveries, "the next host's flash failed");
        else if (testsupport::applicationRegion(flashFile_) != testsupport::demoRegion())
            complain(tally.failedRecoveries, "the flash does not hold the image");
        if (!testsupport::bootloaderIntact(flashFile_)) complain(tally.bootloaderTouched, "bootloader pages changed");
    }

private:
    std::string flashFile_;
};

}  // namespace

int main(int argc, char **argv) {
    unsigned step = 1;
    if (argc == 3 && std::strcmp(argv[1], "--step") == 0) step = std::max(1, std::atoi(argv[2]));
    testsupport::PrivateBus bus;
    Sweep sweep(bus);
    const unsigned reports = sweep.reportsInAFlash();
    if (reports == 0) {
        std::fprintf(stderr, "host_kill_sweep: the clean flash did not run\n");
        return 2;
    }
    std::printf("a clean flash takes %u reports; the host killed after every %u report(s)\n", reports, step);
    Tally tally;
    for (int sig : {SIGKILL, SIGINT})
        for (unsigned n = 1; n <= reports; n += step) sweep.point(n, sig, tally);
    std::printf(
        "points tried %d (host killed at %d, flash already finished at %d)\nhangs %d\nfailed recoveries %d\n"
        "bootloader touched %d\n",
        tally.points, tally.killed, tally.finishedFirst, tally.hangs, tally.failedRecoveries, tally.bootloaderTouched);
    return tally.bad() == 0 ? 0 : 1;
}
