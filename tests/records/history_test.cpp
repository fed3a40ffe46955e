// The SQLite history: its schema, what it refuses, a record's round trip,
// the queue, and the questions asked of it.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "emulator_process.h"
#include "program/utc_text.h"
#include "records/filter.h"
#include "records/schema.h"
#include "records/sqlite_history.h"
#include "records/summary.h"
#include "records/where.h"
#include "sample_records.h"

namespace {

namespace fs = std::filesystem;
using records::ErrorKind;
using records::SqliteHistory;
using testsupport::fullRecord;

SqliteHistory openOrFail(const std::string &path, SqliteHistory::Mode mode = SqliteHistory::Mode::Write) {
    auto h = SqliteHistory::open(path, mode);
    if (auto *e = std::get_if<records::Error>(&h)) throw std::runtime_error(e->text());
    return std::move(std::get<SqliteHistory>(h));
}

// Runs sql on the file with SQLite itself, as another program would; the
// first column of each row.
std::vector<std::string> sql(const std::string &path, const std::string &statement) {
    sqlite3 *db = nullptr;
    std::vector<std::string> out;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    auto collect = [](void *to, int, char **values, char **) {
        static_cast<std::vector<std::string> *>(to)->push_back(values[0] ? values[0] : "NULL");
        return 0;
    };
    char *error = nullptr;
    EXPECT_EQ(sqlite3_exec(db, statement.c_str(), collect, &out, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    return out;
}

std::string bytesOf(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<records::FlashRecord> selectOrFail(SqliteHistory &h, const records::Filter &f = {}) {
    auto r = h.select(f);
    if (auto *e = std::get_if<records::Error>(&r)) throw std::runtime_error(e->text());
    return std::get<std::vector<records::FlashRecord>>(r);
}

TEST(History, IsCreatedInWalModeWithTheSchemaOfTheColumnTable) {
    testsupport::PrivateBus dir;
    const auto path = dir.file("history.sqlite");
    openOrFail(path);
    EXPECT_EQ(sql(path, "PRAGMA user_version"), std::vector<std::string>{std::to_string(records::kSqliteSchema)});
    EXPECT_EQ(sql(path, "PRAGMA journal_mode"), std::vector<std::string>{"wal"});
    std::vector<std::string> expected, required;
    for (const auto &c : records::columns()) {
        expected.push_back(c.name);
        required.push_back(c.required ? "1" : "0");
    }
    EXPECT_EQ(sql(path, "SELECT name FROM pragma_table_info('flashes') ORDER BY cid"), expected);
    EXPECT_EQ(sql(path, "SELECT \"notnull\" FROM pragma_table_info('flashes') ORDER BY cid"), required);
    // Opened again: the same file, nothing upgraded twice.
    openOrFail(path);
    EXPECT_EQ(sql(path, "SELECT count(*) FROM sqlite_schema WHERE type = 'table'"), std::vector<std::string>{"3"});
}

TEST(History, ARecordComesBackWithEveryField) {
    testsupport::PrivateBus dir;
    auto h = openOrFail(dir.file("history.sqlite"));
    auto full = fullRecord(1);
    auto sparse = testsupport::flashed(2);  // and what protocol 1 and a format 1 file leave unknown
    sparse.operatorName.reset();
    sparse.boardBefore.reset();
    sparse.versionBefore.reset();
    sparse.boardAfter.reset();
    sparse.versionAfter.reset();
    sparse.fileVersion.reset();
    sparse.signers.clear();
    sparse.stageMs = {4, std::nullopt, std::nullopt, std::nullopt, std::nullopt};
    ASSERT_FALSE(h.add(full, false));
    ASSERT_FALSE(h.add(sparse, false));
    // Read by another owner, as the records command does.
    auto reader = openOrFail(dir.file("history.sqlite"), SqliteHistory::Mode::Read);
    EXPECT_EQ(selectOrFail(reader), (std::vector{sparse, full}));
    // An id is a record's: the same id twice is refused, and the first kept.
    auto again = sparse;
    again.serial = "other";
    const auto e = h.add(again, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->kind, ErrorKind::Write);
    EXPECT_NE(e->text().find(dir.file("history.sqlite")), std::string::npos) << e->text();
    EXPECT_EQ(selectOrFail(reader).size(), 2u);
}

TEST(History, ANewerSchemaIsRefusedAndNeverWritten) {
    testsupport::PrivateBus dir;
    const auto path = dir.file("newer.sqlite");
    openOrFail(path);
    sql(path, "PRAGMA journal_mode=DELETE; PRAGMA user_version=" + std::to_string(records::kSqliteSchema + 1));
    const auto before = bytesOf(path);
    for (auto mode : {SqliteHistory::Mode::Write, SqliteHistory::Mode::Read}) {
        auto h = SqliteHistory::open(path, mode);
        ASSERT_TRUE(std::holds_alternative<records::Error>(h));
        const auto &e = std::get<records::Error>(h);
        EXPECT_EQ(e.kind, ErrorKind::NewerSchema);
        EXPECT_NE(e.text().find(path), std::string::npos) << e.text();
        EXPECT_NE(e.text().find("newer"), std::string::npos) << e.text();
    }
    EXPECT_EQ(bytesOf(path), before);
    EXPECT_FALSE(fs::exists(path + "-wal"));
}

TEST(History, WhatIsNoHistoryIsRefusedAsItIs) {
    testsupport::PrivateBus dir;
    struct Case {
        const char *name;
        std::function<void(const std::string &)> make;
        ErrorKind kind;
        const char *says;
    };
    const std::vector<Case> cases = {
        {"another program's database", [](const std::string &p) { sql(p, "CREATE TABLE accounts (x)"); },
         ErrorKind::NotOurs, "not a corvane history"},
        {"another program's mark", [](const std::string &p) { sql(p, "PRAGMA application_id=7"); }, ErrorKind::NotOurs,
         "not a corvane history"},
        {"no database at all", [](const std::string &p) { std::ofstream(p) << std::string(4096, 'x'); },
         ErrorKind::NotOurs, "not a database"},
        {"a FIFO", [](const std::string &p) { ::mkfifo(p.c_str(), 0600); }, ErrorKind::Open, "FIFO"},
        {"a folder", [](const std::string &p) { fs::create_directory(p); }, ErrorKind::Open, "directory"},
        {"a link", [](const std::string &p) { fs::create_symlink("/dev/null", p); }, ErrorKind::Open, ""},
    };
    int n = 0;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto path = dir.file("case" + std::to_string(n++));
        c.make(path);
        auto h = SqliteHistory::open(path, SqliteHistory::Mode::Write);
        ASSERT_TRUE(std::holds_alternative<records::Error>(h));
        const auto &e = std::get<records::Error>(h);
        EXPECT_EQ(e.kind, c.kind) << e.text();
        EXPECT_EQ(e.text().rfind(path + ": ", 0), 0u) << e.text();
        EXPECT_NE(e.text().find(c.says), std::string::npos) << e.text();
    }
    // A history that is not there yet is no error to write, but is one to read.
    auto h = SqliteHistory::open(dir.file("absent"), SqliteHistory::Mode::Read);
    ASSERT_TRUE(std::holds_alternative<records::Error>(h));
    EXPECT_FALSE(fs::exists(dir.file("absent")));
}

// A history of the first schema, as corvane 1.3 wrote it (a record, one
// queued), is upgraded in place: its records and queue stay.
TEST(History, AHistoryOfTheFirstSchemaIsUpgradedInPlace) {
    testsupport::PrivateBus dir;
    const auto path = dir.file("history.sqlite");
    auto old = testsupport::flashed(1);
    old.imageSha256.reset();
    const auto fields = records::toFields(old);
    std::string values;
    for (std::size_t i = 0; i < 29; ++i) {  // the first schema's columns
        std::string quoted = fields[i].value_or("");
        for (auto at = quoted.find('\''); at != std::string::npos; at = quoted.find('\'', at + 2)) quoted.insert(at, 1, '\'');
        values += (i ? ", " : "") + (fields[i] ? "'" + quoted + "'" : std::string("NULL"));
    }
    sql(path, std::string(records::sqliteUpgrades()[0]) +
                  "PRAGMA user_version=1; PRAGMA application_id=1129729618; PRAGMA journal_mode=WAL;"
                  "INSERT INTO flashes VALUES (" + values + "); INSERT INTO outbox VALUES ('" + old.id + "');");
    auto h = openOrFail(path);
    EXPECT_EQ(sql(path, "PRAGMA user_version"), std::vector<std::string>{std::to_string(records::kSqliteSchema)});
    EXPECT_EQ(selectOrFail(h), std::vector{old});
    EXPECT_EQ(std::get<std::vector<records::FlashRecord>>(h.queued(10)), std::vector{old});
    const auto now = testsupport::flashed(2);
    ASSERT_FALSE(h.add(now, false));
    EXPECT_EQ(selectOrFail(h), (std::vector{now, old}));
}

// Once the writers have closed it, the file alone holds every record: a
// copy of it without its log reads them all.
TEST(History, TheFileAloneHoldsEveryRecordOnceClosed) {
    testsupport::PrivateBus dir;
    const auto path = dir.file("history.sqlite"), copy = dir.file("copy.sqlite");
    std::vector<records::FlashRecord> all;
    {
        auto a = openOrFail(path), b = openOrFail(path);  // the flash and its pusher
        for (int n = 1; n <= 4; ++n) {
            all.insert(all.begin(), testsupport::flashed(n));
            ASSERT_FALSE((n % 2 ? a : b).add(all.front(), n % 2));
        }
    }
    fs::copy_file(path, copy);
    EXPECT_FALSE(fs::exists(path + "-wal")) << "the log is folded in and gone";
    auto h = openOrFail(copy, SqliteHistory::Mode::Read);
    EXPECT_EQ(selectOrFail(h), all);
}

TEST(History, TheQueueHoldsWhatTheServerHasNotConfirmed) {
    testsupport::PrivateBus dir;
    auto h = openOrFail(dir.file("history.sqlite"));
    const auto a = testsupport::flashed(1), b = testsupport::flashed(2), local = testsupport::flashed(3);
    ASSERT_FALSE(h.add(a, true));
    ASSERT_FALSE(h.add(local, false));
    ASSERT_FALSE(h.add(b, true));
    EXPECT_EQ(std::get<std::vector<records::FlashRecord>>(h.queued(10)), (std::vector{a, b}));
    EXPECT_EQ(std::get<std::vector<records::FlashRecord>>(h.queued(1)), (std::vector{a}));
    ASSERT_FALSE(h.unqueue({a.id, "not-an-id"}));
    EXPECT_EQ(std::get<std::int64_t>(h.queuedCount()), 1);
    EXPECT_EQ(selectOrFail(h).size(), 3u);  // unqueued is still recorded
}

// A writer that appends for long (a station, for months) holds no more of
// the history in memory after thousands of records than after the first:
// new ids land all over the index, and an unbounded page cache would keep
// each page they touched.
TEST(History, AWriterKeepsTheSameMemoryHoweverManyItAppends) {
    testsupport::PrivateBus dir;
    auto h = openOrFail(dir.file("history.sqlite"));
    const auto append = [&](int from, int to) {
        for (int n = from; n < to; ++n) ASSERT_FALSE(h.add(fullRecord(n), true)) << n;
    };
    append(0, 1000);
    const auto first = sqlite3_memory_used();
    append(1000, 3000);
    EXPECT_LT(sqlite3_memory_used() - first, 64 * 1024) << "after 1000: " << first << " bytes";
}

TEST(History, QuestionsFilterTheRecordsNewestFirst) {
    testsupport::PrivateBus dir;
    auto h = openOrFail(dir.file("history.sqlite"));
    auto r1 = testsupport::flashed(1, "bench-1");
    auto r2 = testsupport::failedAt(2, "program", "timeout", 6);
    auto r3 = testsupport::flashed(3, "bench-2");
    auto r4 = testsupport::flashed(4, "bench-2");
    r4.serial = r1.serial;  // flashed again, at another station
    for (const auto &r : {r1, r2, r3, r4}) ASSERT_FALSE(h.add(r, false));
    struct Case {
        const char *name;
        records::Filter filter;
        std::vector<records::FlashRecord> expected;
    };
    const std::vector<Case> cases = {
        {"all", {}, {r4, r3, r2, r1}},
        {"a serial", {{r1.serial}, {}, {}, false}, {r4, r1}},
        {"two serials", {{r2.serial, r3.serial}, {}, {}, false}, {r3, r2}},
        {"a serial not there", {{"9999"}, {}, {}, false}, {}},
        {"a station", {{}, "bench-2", {}, false}, {r4, r3}},
        {"since", {{}, {}, r3.startedAt, false}, {r4, r3}},
        {"failed", {{}, {}, {}, true}, {r2}},
        {"all at once", {{r1.serial}, "bench-2", r2.startedAt, false}, {r4}},
        {"a name that looks like SQL", {{"' OR 1=1 --"}, {}, {}, false}, {}},
    };
    for (const auto &c : cases) EXPECT_EQ(selectOrFail(h, c.filter), c.expected) << c.name;
}

TEST(History, SinceTakesDatesTimesAndSpansBack) {
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1797300000));  // 2026-12-15T02:00Z
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"2026-12-15", "2026-12-15T00:00:00.000Z"},
        {"2026-12-15T08:30", "2026-12-15T08:30:00.000Z"},
        {"2026-12-15 08:30:15", "2026-12-15T08:30:15.000Z"},
        {"2026-12-15T08:30:15Z", "2026-12-15T08:30:15.000Z"},
        {"90m", "2026-12-15T00:30:00.000Z"},
        {"2d", "2026-12-13T02:00:00.000Z"},
        {"2026-02-30", std::nullopt},
        {"2026-12-15T25:00", std::nullopt},
        {"yesterday", std::nullopt},
        {"5y", std::nullopt},
        {"2026-12-15T08:30junk", std::nullopt},
        {"", std::nullopt},
        // Any year 0001 to 9999, none wrapped through the clock's range.
        {"0001-01-01", "0001-01-01T00:00:00.000Z"},
        {"1600-01-01", "1600-01-01T00:00:00.000Z"},
        {"1969-12-31T23:59:59", "1969-12-31T23:59:59.000Z"},
        {"2262-04-12", "2262-04-12T00:00:00.000Z"},
        {"2300-01-01", "2300-01-01T00:00:00.000Z"},
        {"9999-12-31T23:59:59Z", "9999-12-31T23:59:59.000Z"},
        {"1600-02-29", "1600-02-29T00:00:00.000Z"},  // a leap year (by 400)
        {"1700-02-29", std::nullopt},
        {"0000-01-01", std::nullopt},
        {"10000-01-01", std::nullopt},
        {"-001-01-01", std::nullopt},
        {"+2026-12-15", std::nullopt},
    };
    for (const auto &[text, expected] : cases) EXPECT_EQ(records::sinceTime(text, now), expected) << text;
    // Before 1970, no negative millisecond: the moment's own digits.
    const auto before = std::chrono::system_clock::time_point(std::chrono::milliseconds(-1));
    EXPECT_EQ(program::utcText(before), "1969-12-31T23:59:59.999Z");
}

TEST(History, TheSummaryCountsPerFirmwareAndStation) {
    auto a = testsupport::flashed(1);  // 65.625 s each: 02:10:0N.125 to 02:11:0N.750
    auto b = testsupport::flashed(2);
    b.endedAt = "2026-12-15T02:10:03.125Z";  // 1 s
    auto c = testsupport::flashed(3);
    c.endedAt = "2026-12-15T02:10:06.125Z";  // 3 s
    auto t1 = testsupport::failedAt(4, "program", "timeout", 6);
    auto t2 = testsupport::failedAt(5, "program", "timeout", 6);
    auto v = testsupport::failedAt(6, "verify", "verify-mismatch", 7);
    auto other = testsupport::flashed(7, "bench-2");
    auto older = testsupport::flashed(8);
    older.fileVersion = "1.1.0";
    older.fileSha256 = std::string(64, 'b');
    auto dry = testsupport::flashed(9);
    dry.dryRun = true;
    const auto rows = records::summarize({a, b, c, t1, t2, v, other, older, dry});
    ASSERT_EQ(rows.size(), 3u);
    records::SummaryRow older_{"1.1.0", std::string(64, 'b'), "bench-1", 1, 0, {}, 60625};
    records::SummaryRow main_{"1.2.0",   std::string(64, 'a'),
                              "bench-1", 3,
                              3,         {{{"program", "timeout"}, 2}, {{"verify", "verify-mismatch"}, 1}},
                              3000};
    records::SummaryRow second{"1.2.0", std::string(64, 'a'), "bench-2", 1, 0, {}, 60625};
    EXPECT_EQ(rows, (std::vector{older_, main_, second}));
    // An even count takes the middle two's mean; none flashed, no median.
    EXPECT_EQ(records::summarize({b, c}).front().medianMs, 2000);
    EXPECT_FALSE(records::summarize({t1}).front().medianMs);
}

TEST(Where, AURLIsReadByLibpqAndShownWithoutAPassword) {
    ::setenv("XDG_STATE_HOME", "/var/lib/corvane", 1);
    const std::vector<std::pair<std::string, std::string>> good = {
        {"postgresql://line@db.example.org/records", "postgresql://line@db.example.org/records"},
        {"postgres://line@[::1]:5432/records?sslmode=verify-full",
         "postgresql://line@[::1]:5432/records?sslmode=verify-full"},
        {"postgresql://db/records?user=line&sslmode=require", "postgresql://line@db/records?sslmode=require"},
        {"postgresql:///records?host=/run/postgresql", "postgresql:///records?host=/run/postgresql"},
        {"postgresql://a,b:5433/records", "postgresql:///records?host=a,b&port=,5433"},
    };
    for (const auto &[url, shown] : good) {
        const auto place = records::placeFor(url);
        ASSERT_TRUE(std::holds_alternative<records::Place>(place)) << url;
        EXPECT_EQ(std::get<records::Place>(place).shown, shown);
        EXPECT_EQ(std::get<records::Place>(place).server, url);
        EXPECT_EQ(std::get<records::Place>(place).local, "/var/lib/corvane/corvane/history.sqlite");
    }
    // A password however libpq would read it: refused, and never shown.
    for (const std::string url :
         {"postgresql://line:s3cret@db.example.org/records", "postgresql://line:s3c?ret@db/records",
          "postgresql://line:s3c#ret@db/records", "postgresql://line:s3c@ret@db/records",
          "postgresql://line:s3c%40ret@db/records", "postgresql://db/records?user=line&password=s3cret",
          "postgresql://db/records?%70assword=s3cret", "postgresql://db/records?passwo%72d=s3cret",
          "postgresql://db/records?password=s3%63ret"}) {
        const auto place = records::placeFor(url);
        ASSERT_TRUE(std::holds_alternative<records::Error>(place)) << url;
        const auto &e = std::get<records::Error>(place);
        EXPECT_EQ(e.kind, records::ErrorKind::BadPlace) << url;
        for (const char *secret : {"s3cret", "s3c?ret", "s3c#ret", "s3c@ret", "s3c%40ret", "ret@", "s3%63ret"})
            EXPECT_EQ(e.text().find(secret), std::string::npos) << e.text();
        for (const char *way : {"~/.pgpass", "PGSERVICEFILE", "PGPASSWORD"})
            EXPECT_NE(e.text().find(way), std::string::npos) << e.text();
    }
    // A URL that can never work: refused with libpq's reason (and never a password).
    const std::vector<std::pair<std::string, std::string>> bad = {
        {"postgresql://[::1/records", "]"},
        {"postgresql://db/records?colour=blue", "colour"},
        {"postgresql://db/records?sslmode=sometimes", "invalid sslmode value"},
        {"postgresql://db:fivefour/records", "invalid integer value \"fivefour\""},
        {"postgresql://line:s3cret@[::1/records", "]"},
    };
    for (const auto &[url, reason] : bad) {
        const auto place = records::placeFor(url);
        ASSERT_TRUE(std::holds_alternative<records::Error>(place)) << url;
        const auto &e = std::get<records::Error>(place);
        EXPECT_EQ(e.kind, records::ErrorKind::BadPlace) << url;
        EXPECT_NE(e.text().find(reason), std::string::npos) << e.text();
        EXPECT_EQ(e.text().find("s3cret"), std::string::npos) << e.text();
    }
}

}  // namespace
