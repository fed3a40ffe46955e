// record_bench: one controller flashed by corvane-cli at a real controller's
// pace, without a record, with one in the SQLite history (WAL, full sync),
// and with one sent on to a PostgreSQL server on this machine (a cluster of
// the bench's own, on a Unix socket), the kinds taken in turn so that the
// machine's load falls on each alike. Prints one line per kind of record:
// its median time per controller and its ratio to the flash without one.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "cli_runs.h"
#include "emulator_process.h"
#include "pg_cluster.h"

namespace {

using bench::median;

// One `corvane-cli flash` of a freshly plugged controller; negative when it failed.
double flashOnce(const testsupport::PrivateBus &bus, const std::vector<std::string> &record) {
    testsupport::EmulatorProcess emulator({"--serial", "BENCH", "--flash", bus.file("flash")});
    std::vector<std::string> args = {"flash", "-q"};
    args.insert(args.end(), record.begin(), record.end());
    args.push_back(CORVANE_DEMO_MTP);
    return bench::timedCli("record_bench", args).wallMs;
}

}  // namespace

int main() {
    testsupport::PrivateBus bus;  // and a history of the bench's own
    testsupport::PgCluster server;
    struct Kind {
        std::string name;
        std::vector<std::string> options;
        std::vector<double> ms;
    };
    std::vector<Kind> kinds = {{"no record", {"--no-record"}, {}}, {"SQLite", {}, {}}};
    if (server.skipReason().empty()) kinds.push_back({"PostgreSQL (socket)", {"--record", server.url()}, {}});
    else std::printf("PostgreSQL: not measured: %s\n", server.skipReason().c_str());
    constexpr int kRuns = 5;
    for (int run = 0; run < kRuns; ++run)
        for (auto &k : kinds) {
            const double ms = flashOnce(bus, k.options);
            if (ms < 0) return 1;
            k.ms.push_back(ms);
        }
    const double without = median(kinds.front().ms);
    for (const auto &k : kinds)
        std::printf("record %-20s %7.1f ms per controller (median of %d), ratio %.3f\n", (k.name + ":").c_str(),
                    median(k.ms), kRuns, median(k.ms) / without);
    return 0;
}
