// record_bench: what a record costs a flash, at a real controller's pace.
// The station (corvane-cli flash --each), as a line runs it: one station
// per kind of record, each on a bus of its own, a controller plugged into
// each in turn, timed from the controller plugged to the station's line for
// it (its record committed before): without a record, with one in the SQLite
// history (WAL, full sync), and with one sent on to a PostgreSQL server of
// the bench's own on the loopback address (TCP). Then one `corvane-cli
// flash` per controller, which opens the history (and connects to the
// server) each time. And the station once more, its server stalled: the
// records' table locked by another session all along (as an ALTER TABLE
// would), which its records wait on (the pusher's, never the flash's).
// Prints one line per kind and measure: the median time per controller and
// its ratio to the same without a record.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <libpq-fe.h>

#include "cli_runs.h"
#include "emulator_process.h"
#include "pg_cluster.h"
#include "records/pg_server.h"
#include "tool_process.h"

namespace {

using bench::median;
using Clock = std::chrono::steady_clock;

struct Kind {
    std::string name;
    std::vector<std::string> options;
    std::unique_ptr<testsupport::PrivateBus> bus;  // the station's, with its history
    std::unique_ptr<testsupport::ToolProcess> station;
    std::vector<double> stationMs, flashMs;
    bool stationOnly = false;  // each single flash would wait for its pusher's bound at the end
};

// A database of the server's own whose records' table another session
// holds locked (ACCESS EXCLUSIVE) for as long as the bench runs.
class StalledDatabase {
public:
    explicit StalledDatabase(const std::string &url) : url_(url.substr(0, url.rfind('/')) + "/stalled") {
        run(url, "CREATE DATABASE stalled");
        records::ServerLink::connect(url_);  // its schema made, then its records' table locked
        lock_ = PQconnectdb(url_.c_str());
        PQclear(PQexec(lock_, "BEGIN"));
        PQclear(PQexec(lock_, "LOCK TABLE corvane_flashes IN ACCESS EXCLUSIVE MODE"));
    }
    ~StalledDatabase() { PQfinish(lock_); }
    const std::string &url() const { return url_; }

private:
    static void run(const std::string &url, const char *sql) {
        PGconn *c = PQconnectdb(url.c_str());
        PQclear(PQexec(c, sql));
        PQfinish(c);
    }
    std::string url_;
    PGconn *lock_ = nullptr;
};

// One controller plugged on the kind's bus, from plugged to the station's
// line for it; negative when the station said something else.
double stationOnce(Kind &k, int n) {
    k.bus->use();
    testsupport::EmulatorProcess emulator({"--serial", "BENCH", "--flash", k.bus->file("flash")});
    const auto plugged = Clock::now();
    if (!emulator.plugged() || !k.station->awaitOutputCount("\tflashed\t", n)) {
        std::fprintf(stderr, "record_bench: the station (%s) did not flash controller %d\n", k.name.c_str(), n);
        return -1;
    }
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - plugged).count();
    emulator.awaitExit();  // gone to its program: the bus is empty again
    return ms;
}

// One `corvane-cli flash` of a freshly plugged controller; negative when it failed.
double flashOnce(Kind &k) {
    k.bus->use();
    testsupport::EmulatorProcess emulator({"--serial", "BENCH", "--flash", k.bus->file("flash")});
    std::vector<std::string> args = {"flash", "-q"};
    args.insert(args.end(), k.options.begin(), k.options.end());
    args.push_back(CORVANE_DEMO_MTP);
    return bench::timedCli("record_bench", args).wallMs;
}

}  // namespace

int main() {
    testsupport::PgCluster server(testsupport::PgCluster::Listen::Loopback);
    std::vector<Kind> kinds;
    kinds.push_back({"no record", {"--no-record"}, {}, {}, {}, {}});
    kinds.push_back({"SQLite", {}, {}, {}, {}, {}});
    std::unique_ptr<StalledDatabase> stalled;
    if (server.skipReason().empty()) {
        kinds.push_back({"PostgreSQL (TCP)", {"--record", server.url()}, {}, {}, {}, {}});
        stalled = std::make_unique<StalledDatabase>(server.url());
        kinds.push_back({"PostgreSQL stalled", {"--record", stalled->url()}, {}, {}, {}, {}, true});
    } else {
        std::printf("PostgreSQL: not measured: %s\n", server.skipReason().c_str());
    }
    for (auto &k : kinds) {
        k.bus = std::make_unique<testsupport::PrivateBus>();
        std::vector<std::string> args = {"flash", "--each"};
        args.insert(args.end(), k.options.begin(), k.options.end());
        args.push_back(CORVANE_DEMO_MTP);
        k.station = std::make_unique<testsupport::ToolProcess>(CORVANE_CLI_PATH, args);
    }
    // The kinds in turn, so that the machine's load falls on each alike.
    constexpr int kRuns = 7;
    for (int run = 1; run <= kRuns; ++run)
        for (auto &k : kinds) {
            const double ms = stationOnce(k, run);
            if (ms < 0) return 1;
            k.stationMs.push_back(ms);
        }
    for (auto &k : kinds) k.station->signal(SIGTERM);
    for (auto &k : kinds) k.station->finish();
    constexpr int kFlashRuns = 5;
    for (int run = 0; run < kFlashRuns; ++run)
        for (auto &k : kinds) {
            if (k.stationOnly) continue;
            const double ms = flashOnce(k);
            if (ms < 0) return 1;
            k.flashMs.push_back(ms);
        }
    const double station = median(kinds.front().stationMs), flash = median(kinds.front().flashMs);
    for (const auto &k : kinds)
        std::printf("record %-20s station %7.1f ms per controller (median of %d), ratio %.3f\n", (k.name + ":").c_str(),
                    median(k.stationMs), kRuns, median(k.stationMs) / station);
    for (const auto &k : kinds)
        if (!k.stationOnly)
            std::printf("record %-20s one flash %7.1f ms per run (median of %d), ratio %.3f\n", (k.name + ":").c_str(),
                        median(k.flashMs), kFlashRuns, median(k.flashMs) / flash);
    return 0;
}
