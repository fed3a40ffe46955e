// station_soak: a station that runs for long stays the same size. One
// station (corvane-cli flash --each) with its records in the SQLite history,
// and controllers without timing (--fast) plugged one after another, each
// with a serial of its own, each leaving once flashed (for its program), as
// on a line: N of them (10,000 unless given). Prints the station's resident
// memory (VmRSS) and open descriptors after the first thousand and after the
// last, its watch's (the process that looks for controllers) alike, and the
// history's size at the end.
//   station_soak [N]
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fstream>
#include <iterator>
#include <string>
#include <sys/stat.h>
#include <thread>

#include "emulator_process.h"
#include "tool_process.h"

namespace {

struct Size {
    long rssKiB = -1;
    int descriptors = -1;
};

Size sizeOf(pid_t pid) {
    Size s;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) s.rssKiB = std::atol(line.c_str() + 6);
    if (DIR *d = ::opendir(("/proc/" + std::to_string(pid) + "/fd").c_str())) {
        s.descriptors = 0;
        while (const dirent *e = ::readdir(d))
            if (e->d_name[0] != '.') ++s.descriptors;
        ::closedir(d);
    }
    return s;
}

// The station's watch for controllers: its child process that runs
// corvane-cli --worker=watch; -1 when none is found.
pid_t watchOf(pid_t station) {
    std::ifstream children("/proc/" + std::to_string(station) + "/task/" + std::to_string(station) + "/children");
    for (pid_t child; children >> child;) {
        std::ifstream cmdline("/proc/" + std::to_string(child) + "/cmdline");
        const std::string args{std::istreambuf_iterator<char>(cmdline), {}};
        if (args.find("--worker=watch") != std::string::npos) return child;
    }
    return -1;
}

long long bytesOf(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

// The lines the station wrote to its stdout file so far.
class LineCount {
public:
    explicit LineCount(std::string path) : path_(std::move(path)) {}
    long long now() {
        std::ifstream in(path_, std::ios::binary);
        in.seekg(at_);
        char chunk[65536];
        while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
            for (std::streamsize i = 0; i < in.gcount(); ++i) lines_ += chunk[i] == '\n';
            at_ += in.gcount();
        }
        return lines_;
    }

private:
    std::string path_;
    std::streamoff at_ = 0;
    long long lines_ = 0;
};

}  // namespace

int main(int argc, char **argv) {
    const long n = argc > 1 ? std::atol(argv[1]) : 10000;
    if (n < 2000) {
        std::fprintf(stderr, "station_soak: N is 2000 at least (a first and a last thousand)\n");
        return 2;
    }
    testsupport::PrivateBus bus;
    bus.use();
    testsupport::Streams streams;
    streams.stdoutFile = bus.file("station.out");
    testsupport::ToolProcess station(CORVANE_CLI_PATH, {"flash", "--each", "--quiet", CORVANE_DEMO_MTP}, streams);
    LineCount lines(streams.stdoutFile);
    Size first, last, firstWatch, lastWatch;
    const auto started = std::chrono::steady_clock::now();
    for (long i = 1; i <= n; ++i) {
        testsupport::EmulatorProcess emulator(
            {"--fast", "--serial", "SOAK-" + std::to_string(i), "--flash", bus.file("flash")});
        if (!emulator.plugged()) {
            std::fprintf(stderr, "station_soak: controller %ld could not be plugged\n", i);
            return 1;
        }
        // Its line, then its leaving for its program: the bus is empty again.
        const auto bound = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (lines.now() < i) {
            if (std::chrono::steady_clock::now() > bound) {
                std::fprintf(stderr, "station_soak: the station did not flash controller %ld\n", i);
                return 1;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        if (!emulator.awaitExit()) {
            std::fprintf(stderr, "station_soak: controller %ld did not leave for its program\n", i);
            return 1;
        }
        if (i == 1000) {
            first = sizeOf(station.pid());
            firstWatch = sizeOf(watchOf(station.pid()));
        }
        if (i == n) {
            last = sizeOf(station.pid());
            lastWatch = sizeOf(watchOf(station.pid()));
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    station.signal(SIGTERM);
    const auto r = station.finish();
    if (r.status != 0 || lines.now() != n) {
        std::fprintf(stderr, "station_soak: the station ended with status %d after %lld lines: %s\n", r.status,
                     lines.now(), r.err.c_str());
        return 1;
    }
    std::printf("station soak: %ld controllers in %.0f s (%.1f ms each), records in the SQLite history\n", n, seconds,
                seconds * 1000 / static_cast<double>(n));
    std::printf(
        "station soak: after 1000: VmRSS %ld KiB, %d descriptors; after %ld: VmRSS %ld KiB, %d descriptors; "
        "grew %ld KiB\n",
        first.rssKiB, first.descriptors, n, last.rssKiB, last.descriptors, last.rssKiB - first.rssKiB);
    std::printf(
        "station soak: its watch for controllers: after 1000: VmRSS %ld KiB, %d descriptors; after %ld: "
        "VmRSS %ld KiB, %d descriptors; grew %ld KiB\n",
        firstWatch.rssKiB, firstWatch.descriptors, n, lastWatch.rssKiB, lastWatch.descriptors,
        lastWatch.rssKiB - firstWatch.rssKiB);
    std::printf("station soak: history %lld bytes, its write-ahead log %lld bytes\n", bytesOf(bus.history()),
                bytesOf(bus.history() + "-wal"));
    return 0;
}
