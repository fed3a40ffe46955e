// Records shared through a real PostgreSQL server that the test starts and
// stops itself: each reaches it exactly once, a server that goes away for a
// while loses none, and a server of a newer schema is never written.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "emulator_process.h"
#include "listener.h"
#include "pg_cluster.h"
#include "records/pg_server.h"
#include "records/recorder.h"
#include "records/schema.h"
#include "sample_records.h"

namespace {

using records::FlashRecord;

class Server : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pg_.skipReason().empty()) GTEST_SKIP() << pg_.skipReason();
    }

    std::vector<FlashRecord> onServer() {
        auto link = records::ServerLink::connect(pg_.url());
        if (auto *e = std::get_if<records::Error>(&link)) throw std::runtime_error(e->text());
        auto all = std::get<records::ServerLink>(link).select({});
        if (auto *e = std::get_if<records::Error>(&all)) throw std::runtime_error(e->text());
        return std::get<std::vector<FlashRecord>>(all);
    }

    std::int64_t queued() {
        auto h = records::SqliteHistory::open(state_.history(), records::SqliteHistory::Mode::Read);
        return std::get<std::int64_t>(std::get<records::SqliteHistory>(h).queuedCount());
    }

    records::Recorder recorder(std::vector<std::string> &said) {
        auto r = records::Recorder::open(pg_.url(), [&](const std::string &s) { said.push_back(s); });
        if (auto *e = std::get_if<records::Error>(&r)) throw std::runtime_error(e->text());
        return std::move(std::get<records::Recorder>(r));
    }

    // Runs sql on the server as its superuser.
    void serverSql(const std::string &sql) {
        PGconn *c = PQconnectdb(pg_.url().c_str());
        PGresult *r = PQexec(c, sql.c_str());
        EXPECT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(c);
        PQclear(r);
        PQfinish(c);
    }

    testsupport::PrivateBus state_;  // and with it the local history, with its queue
    testsupport::PgCluster pg_;
};

std::vector<FlashRecord> newestFirst(std::vector<FlashRecord> v) {
    std::sort(v.begin(), v.end(), [](const auto &a, const auto &b) {
        return a.startedAt != b.startedAt ? a.startedAt > b.startedAt : a.id < b.id;
    });
    return v;
}

// A server that takes the connection and never answers: the link gives up
// at its own bound, or at once when its caller stops; either is an outage.
TEST(ServerBounds, AServerThatNeverAnswersIsGivenUpAtTheLinksBoundOrItsStop) {
    const testsupport::Listener silent;
    const std::string url = "postgresql://line@127.0.0.1:" + std::to_string(silent.port()) + "/line";
    const int stop = ::eventfd(1, EFD_CLOEXEC);  // stopped already
    const struct {
        const char *name;
        records::Bounds bounds;
        const char *says;
    } cases[] = {
        {"its bound", {std::chrono::milliseconds(200), std::chrono::milliseconds(200), -1, {}}, "no answer"},
        {"its stop", {std::chrono::hours(1), std::chrono::hours(1), stop, std::chrono::milliseconds(0)},
         "as the tool stops"},
    };
    for (const auto &c : cases) {
        auto link = records::ServerLink::connect(url, c.bounds);
        ASSERT_TRUE(std::holds_alternative<records::Error>(link)) << c.name;
        const auto &e = std::get<records::Error>(link);
        EXPECT_EQ(e.kind, records::ErrorKind::Unreachable) << c.name;
        EXPECT_NE(e.text().find(c.says), std::string::npos) << e.text();
        EXPECT_EQ(e.text().rfind("postgresql://line@127.0.0.1:", 0), 0u) << e.text();
    }
    EXPECT_TRUE(silent.connectedTo());
    ::close(stop);
}

TEST_F(Server, EachRecordReachesItOnceWithEveryField) {
    std::vector<std::string> said;
    auto r = recorder(said);
    const std::vector<FlashRecord> sent = {testsupport::fullRecord(1), testsupport::flashed(2),
                                           testsupport::failedAt(3, "erase", "gone", 5)};
    for (const auto &rec : sent) ASSERT_FALSE(r.write(rec));
    r.push();  // the pusher's round, waited for
    EXPECT_EQ(onServer(), newestFirst(sent));
    EXPECT_EQ(queued(), 0);
    EXPECT_TRUE(said.empty());
    // Sent again (a crash between the server's commit and the queue's): passed over.
    auto link = records::ServerLink::connect(pg_.url());
    ASSERT_FALSE(std::get<records::ServerLink>(link).send(sent));
    EXPECT_EQ(onServer().size(), sent.size());
    EXPECT_EQ(r.push().sent, 0);
}

TEST_F(Server, AServerAwayForAWhileLosesNoRecord) {
    std::vector<std::string> said;
    auto r = recorder(said);
    std::vector<FlashRecord> all;
    const auto write = [&](int n) {
        all.push_back(testsupport::flashed(n));
        ASSERT_FALSE(r.write(all.back())) << "record " << n;
        r.push();  // the pusher's round for it, waited for
    };
    write(1);
    ASSERT_TRUE(pg_.stop());
    for (int n = 2; n <= 5; ++n) write(n);  // the station keeps flashing
    EXPECT_EQ(queued(), 4);
    ASSERT_EQ(said.size(), 1u) << "the outage is said once";
    EXPECT_NE(said[0].find("queued"), std::string::npos) << said[0];
    EXPECT_NE(said[0].find("host="), std::string::npos) << said[0];
    ASSERT_TRUE(pg_.start());
    write(6);
    EXPECT_EQ(queued(), 0);
    ASSERT_EQ(said.size(), 2u);
    EXPECT_NE(said[1].find("sent"), std::string::npos) << said[1];
    EXPECT_EQ(onServer(), newestFirst(all));

    // What a run left queued goes with the next run's start.
    ASSERT_TRUE(pg_.stop());
    write(7);
    ASSERT_TRUE(pg_.start());
    std::vector<std::string> next;
    const auto pushed = recorder(next).push();
    EXPECT_EQ(pushed.sent, 1);
    EXPECT_EQ(pushed.left, 0);
    ASSERT_EQ(next.size(), 1u);
    EXPECT_NE(next[0].find("sent 1 records queued by an earlier run"), std::string::npos) << next[0];
    EXPECT_EQ(queued(), 0);
    EXPECT_EQ(onServer(), newestFirst(all));
}

TEST_F(Server, StationsStartingAtOnceCreateTheSchemaOnce) {
    std::vector<std::optional<records::Error>> errors(4);
    std::vector<std::thread> stations;
    for (auto &e : errors)
        stations.emplace_back([&] {
            auto link = records::ServerLink::connect(pg_.url());
            if (auto *fail = std::get_if<records::Error>(&link)) e = *fail;
        });
    for (auto &t : stations) t.join();
    for (const auto &e : errors) EXPECT_FALSE(e) << e->text();
    EXPECT_TRUE(onServer().empty());
}

TEST_F(Server, ANewerSchemaIsNeverWritten) {
    ASSERT_TRUE(std::holds_alternative<records::ServerLink>(records::ServerLink::connect(pg_.url())));
    serverSql("UPDATE corvane_schema SET version = " + std::to_string(records::kServerSchema + 1));
    auto link = records::ServerLink::connect(pg_.url());
    ASSERT_TRUE(std::holds_alternative<records::Error>(link));
    const auto &e = std::get<records::Error>(link);
    EXPECT_EQ(e.kind, records::ErrorKind::NewerSchema);
    EXPECT_NE(e.text().find("newer"), std::string::npos) << e.text();
    // The station still records locally, and keeps the record queued.
    std::vector<std::string> said;
    auto r = recorder(said);
    ASSERT_FALSE(r.write(testsupport::flashed(1)));
    r.push();
    EXPECT_EQ(queued(), 1);
    ASSERT_EQ(said.size(), 1u);
    EXPECT_NE(said[0].find("newer"), std::string::npos) << said[0];
    serverSql("UPDATE corvane_schema SET version = " + std::to_string(records::kServerSchema));
    EXPECT_TRUE(onServer().empty());
}

// Five records, one of which the server refuses for what it holds (a check
// its table was given), one with names that are not UTF-8 (which a UTF8
// database takes only as valid text): the refused one is set aside with the
// server's reason, said once, and counted; the other four reach the server,
// the names' bytes with them; later records go on.
TEST_F(Server, ARecordTheServerRefusesIsSetAsideAndTheOthersGoOn) {
    ASSERT_TRUE(std::holds_alternative<records::ServerLink>(records::ServerLink::connect(pg_.url())));
    serverSql("ALTER TABLE corvane_flashes ADD CONSTRAINT no_serial_0043 CHECK (serial <> '0043')");
    std::vector<FlashRecord> five;
    for (int n = 1; n <= 5; ++n) five.push_back(testsupport::flashed(n));
    five[3].serial = "00\xff" "44";
    five[3].station = "b\xe9nch";
    five[3].operatorName = "Ann\xc3";
    five[3].where = "/run/\x80x.sock";
    five[3].fileName = "fw-\xfe.mtp";
    std::vector<std::string> said;
    auto r = recorder(said);
    for (const auto &rec : five) ASSERT_FALSE(r.write(rec));
    const auto out = r.push();
    EXPECT_FALSE(out.error) << out.error->text();
    EXPECT_EQ(out.setAside, 1);
    EXPECT_EQ(out.left, 0);
    std::vector<FlashRecord> taken = five;
    taken.erase(taken.begin() + 2);
    EXPECT_EQ(onServer(), newestFirst(taken));
    const auto refusal = [&] {
        return std::count_if(said.begin(), said.end(),
                             [](const std::string &s) { return s.find("refused record") != std::string::npos; });
    };
    ASSERT_EQ(refusal(), 1) << ::testing::PrintToString(said);
    for (const std::string &part : {five[2].id, std::string("serial 0043"), std::string("no_serial_0043")})
        EXPECT_NE(said.back().find(part), std::string::npos) << said.back();

    ASSERT_FALSE(r.write(testsupport::flashed(6)));
    EXPECT_EQ(r.push().setAside, 1);
    EXPECT_EQ(onServer().size(), 5u);
    EXPECT_EQ(refusal(), 1) << "said once";
    auto h = records::SqliteHistory::open(state_.history(), records::SqliteHistory::Mode::Read);
    const auto unsent = std::get<std::vector<records::Unsent>>(std::get<records::SqliteHistory>(h).unsent());
    ASSERT_EQ(unsent.size(), 1u);
    EXPECT_EQ(unsent[0].record, five[2]);
    ASSERT_TRUE(unsent[0].setAside);
    EXPECT_NE(unsent[0].setAside->find("no_serial_0043"), std::string::npos) << *unsent[0].setAside;
}

// A server of the first schema, with a record on it, is upgraded in place:
// the record stays, and records of today's schema go beside it.
TEST_F(Server, AServerOfTheFirstSchemaIsUpgradedInPlace) {
    serverSql(std::string("CREATE TABLE corvane_schema (version INTEGER NOT NULL);") +
              records::serverUpgrades()[0] + "INSERT INTO corvane_schema VALUES (1);");
    auto old = testsupport::flashed(1);
    old.imageSha256.reset();  // the first schema knew only the file's
    serverSql("INSERT INTO corvane_flashes (id, started_at, ended_at, station, place, serial, file_name, file_sha256,"
              " signers, program_version, result, status, dry_run, refused_before_erase) VALUES ('" +
              old.id + "', '" + old.startedAt + "', '" + old.endedAt + "', 'bench-1', '" + old.where + "', '" +
              old.serial + "', '" + old.fileName + "', '" + old.fileSha256 + "', '" + old.signers + "', '" +
              old.programVersion + "', 'flashed', 0, false, false)");
    std::vector<std::string> said;
    auto r = recorder(said);
    const auto now = testsupport::flashed(2);
    ASSERT_FALSE(r.write(now));
    EXPECT_FALSE(r.push().error);
    const auto all = onServer();
    ASSERT_EQ(all.size(), 2u);
    EXPECT_EQ(all[0], now);
    EXPECT_EQ(all[1].id, old.id);
    EXPECT_EQ(all[1].serial, old.serial);
    EXPECT_FALSE(all[1].imageSha256);
}

// --since at the edges of the years it takes, asked of both stores: the
// same records from each, none wrapped round.
TEST_F(Server, SinceAtTheEdgesAsksBothStoresAlike) {
    std::vector<std::string> said;
    auto r = recorder(said);
    std::vector<FlashRecord> written;
    for (const char *at : {"1969-12-31T23:59:59.999Z", "2026-12-15T02:10:00.125Z", "2270-06-01T00:00:00.000Z"}) {
        written.push_back(testsupport::flashed(static_cast<int>(written.size())));
        written.back().startedAt = written.back().endedAt = at;
        ASSERT_FALSE(r.write(written.back()));
    }
    ASSERT_FALSE(r.push().error);
    const struct {
        const char *since;
        std::size_t count;  // the newest so many
    } cases[] = {{"0001-01-01", 3}, {"1600-01-01", 3}, {"1969-12-31", 3}, {"1970-01-01", 2},
                 {"2262-04-12", 1}, {"2300-01-01", 0}, {"9999-12-31", 0}};
    auto link = std::get<records::ServerLink>(records::ServerLink::connect(pg_.url()));
    auto h = std::get<records::SqliteHistory>(
        records::SqliteHistory::open(state_.history(), records::SqliteHistory::Mode::Read));
    for (const auto &c : cases) {
        records::Filter f;
        f.since = records::sinceTime(c.since, std::chrono::system_clock::now());
        ASSERT_TRUE(f.since) << c.since;
        const auto expected = std::vector<FlashRecord>(written.rbegin(), written.rbegin() + c.count);
        EXPECT_EQ(std::get<std::vector<FlashRecord>>(link.select(f)), expected) << c.since;
        EXPECT_EQ(std::get<std::vector<FlashRecord>>(h.select(f)), expected) << c.since;
    }
}

}  // namespace
