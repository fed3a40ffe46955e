// A writer killed outright at random points leaves a history that opens,
// passes SQLite's integrity check, and holds every record it said was
// committed: the recorder alone, and the station (corvane-cli flash --each)
// killed in its runs.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <cstdio>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "emulator_process.h"
#include "program/json_read.h"
#include "records/sqlite_history.h"
#include "tool_process.h"

namespace {

std::vector<records::FlashRecord> allIn(const std::string &path) {
    auto h = records::SqliteHistory::open(path, records::SqliteHistory::Mode::Read);
    if (auto *e = std::get_if<records::Error>(&h))
        return ADD_FAILURE() << e->text(), std::vector<records::FlashRecord>{};
    auto all = std::get<records::SqliteHistory>(h).select({});
    if (auto *e = std::get_if<records::Error>(&all))
        return ADD_FAILURE() << e->text(), std::vector<records::FlashRecord>{};
    return std::get<std::vector<records::FlashRecord>>(all);
}

std::string integrity(const std::string &path) {
    sqlite3 *db = nullptr;
    std::string out;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) return "cannot open";
    sqlite3_exec(
        db, "PRAGMA integrity_check",
        [](void *to, int, char **v, char **) {
            *static_cast<std::string *>(to) += v[0] ? v[0] : "NULL";
            return 0;
        },
        &out, nullptr);
    sqlite3_close(db);
    return out;
}

// The kill points' generator, seeded afresh by each run; the seed goes in
// the test's output, for a failure to be looked at again.
std::mt19937 seeded() {
    const unsigned seed = std::random_device{}();
    ::testing::Test::RecordProperty("seed", std::to_string(seed));
    std::printf("kill points seeded with %u\n", seed);
    return std::mt19937(seed);
}

TEST(History, SurvivesItsWriterKilledAtRandomPoints) {
    testsupport::PrivateBus dir;
    const auto path = dir.file("history.sqlite");
    auto random = seeded();
    std::set<std::string> said;
    constexpr int kKills = 50;
    for (int kill = 0; kill < kKills; ++kill) {
        testsupport::ToolProcess writer(CORVANE_RECORD_WRITER, {path});
        // Killed once it has said some records; the next is then under way.
        const int after = std::uniform_int_distribution<int>(1, 12)(random);
        ASSERT_TRUE(writer.awaitOutputCount("committed ", after)) << "kill " << kill;
        writer.signal(SIGKILL);
        const auto r = writer.finish();
        ASSERT_EQ(r.signal, SIGKILL) << r.err;
        std::istringstream lines(r.out);
        std::string word, id;
        while (lines >> word >> id) said.insert(id);
        ASSERT_EQ(integrity(path), "ok") << "kill " << kill;
    }
    std::set<std::string> held;
    for (const auto &rec : allIn(path)) held.insert(rec.id);
    for (const auto &id : said) EXPECT_TRUE(held.count(id)) << id << " was said committed and is gone";
    EXPECT_GE(said.size(), static_cast<std::size_t>(kKills));
}

// The station's runs, each killed after a random count of the event lines
// it writes (a controller taken, a stage begun or ended, a result), so that
// the kills fall anywhere: at its start, in a flash, between a result and
// its record. Three controllers are plugged for each run; one that was
// flashed leaves for its program and a new one takes its place, one whose
// flash the kill cut off stays, erased, for the next run. Every controller
// the station reported done (its result line) has its record, with the
// status it reported.
TEST(History, SurvivesTheStationKilledAtRandomPoints) {
    testsupport::PrivateBus bus;
    const auto path = bus.file("line.sqlite");
    auto random = seeded();
    constexpr int kControllers = 3;
    // A flash writes at least 12 lines: taken, each stage's start and end, its result.
    constexpr int kLeastLines = kControllers * 12;
    std::unique_ptr<testsupport::EmulatorProcess> slots[kControllers];
    std::map<std::pair<std::string, std::int64_t>, int> reported;  // serial and status: how many times
    int plugs = 0;
    constexpr int kKills = 50;
    for (int kill = 0; kill < kKills; ++kill) {
        SCOPED_TRACE("kill " + std::to_string(kill));
        for (int i = 0; i < kControllers; ++i)
            if (!slots[i] || slots[i]->awaitExit(0)) {
                const std::string name = "emu-" + std::to_string(i);
                std::remove(bus.file(name).c_str());  // a new controller, blank
                slots[i] = std::make_unique<testsupport::EmulatorProcess>(std::vector<std::string>{
                    "--name", name, "--serial", "K" + std::to_string(++plugs), "--flash", bus.file(name), "--fast"});
                ASSERT_TRUE(slots[i]->plugged());
            }
        testsupport::ToolProcess station(CORVANE_CLI_PATH,
                                         {"flash", "--each", "--events", "--record", path, CORVANE_DEMO_MTP});
        const int after = std::uniform_int_distribution<int>(1, kLeastLines)(random);
        ASSERT_TRUE(station.awaitOutputCount("\n", after));
        station.signal(SIGKILL);
        const auto r = station.finish();
        ASSERT_EQ(r.signal, SIGKILL) << r.err;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            const auto event = program::json::readFlatObject(line);
            if (event && event->count("event") && event->at("event").text == "result")
                ++reported[{event->at("serial").text, event->at("status").number}];
        }
        ASSERT_EQ(integrity(path), "ok");
    }
    std::map<std::pair<std::string, std::int64_t>, int> held;
    for (const auto &rec : allIn(path)) ++held[{rec.serial, rec.status}];
    for (const auto &[controller, times] : reported)
        EXPECT_GE(held[controller], times)
            << controller.first << " reported done with status " << controller.second << " and not recorded";
    EXPECT_FALSE(reported.empty());
}

}  // namespace
