// A writer killed outright at random points leaves a history that opens,
// passes SQLite's integrity check, and holds every record it said was
// committed.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <csignal>
#include <random>
#include <set>
#include <sstream>

#include "emulator_process.h"
#include "records/sqlite_history.h"
#include "tool_process.h"

namespace {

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

TEST(History, SurvivesItsWriterKilledAtRandomPoints) {
    testsupport::PrivateBus dir;
    const auto path = dir.file("history.sqlite");
    std::random_device seeder;
    const unsigned seed = seeder();
    std::mt19937 random(seed);
    SCOPED_TRACE("seed " + std::to_string(seed));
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
    auto h = records::SqliteHistory::open(path, records::SqliteHistory::Mode::Read);
    ASSERT_TRUE(std::holds_alternative<records::SqliteHistory>(h));
    auto all = std::get<records::SqliteHistory>(h).select({});
    std::set<std::string> held;
    for (const auto &rec : std::get<std::vector<records::FlashRecord>>(all)) held.insert(rec.id);
    for (const auto &id : said) EXPECT_TRUE(held.count(id)) << id << " was said committed and is gone";
    EXPECT_GE(said.size(), static_cast<std::size_t>(kKills));
}

}  // namespace
