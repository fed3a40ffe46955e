// Records shared through a real PostgreSQL server that the test starts and
// stops itself: each reaches it exactly once, a server that goes away for a
// while loses none, and a server of a newer schema is never written.
#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include "emulator_process.h"
#include "pg_cluster.h"
#include "records/pg_server.h"
#include "records/recorder.h"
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

}  // namespace
