// Stations of a line sharing their records through a real PostgreSQL
// server that the test starts and stops itself: each station on a private
// bus of its own, with a local queue of its own. Whatever happens to the
// server or to a station, every controller a station said it was done with
// has exactly one record on the server, saying what the station said, and
// no record says flashed for a controller that does not hold the image.
#include <gtest/gtest.h>
#include <libpq-fe.h>
#include <signal.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "device_flash.h"
#include "emulator_process.h"
#include "listener.h"
#include "pg_cluster.h"
#include "program/json_read.h"
#include "records/pg_server.h"
#include "records/sqlite_history.h"
#include "tool_process.h"

namespace {

using program::json::FlatObject;
using records::FlashRecord;
using testsupport::EmulatorProcess;
using testsupport::ToolProcess;

// One station's bench: its bus, its queue (the bus's history), the station
// and the controllers plugged there.
struct Bench {
    explicit Bench(std::string n) : name(std::move(n)) {}

    std::string socket(const std::string &emulator) const { return bus.root() + "/corvane/bus/" + emulator + ".sock"; }
    std::string flashFile(const std::string &emulator) const { return bus.file(emulator + ".flash"); }
    bool holdsDemo(const std::string &emulator) const {
        return testsupport::applicationRegion(flashFile(emulator)) == testsupport::demoRegion();
    }
    void start(const std::string &url, const std::string &output) {
        bus.use();
        station = std::make_unique<ToolProcess>(
            CORVANE_CLI_PATH,
            std::vector<std::string>{"flash", "--each", output, "--record", url, "--station", name, CORVANE_DEMO_MTP});
    }
    EmulatorProcess &plug(const std::string &emulator, const std::string &serial, bool fast = true,
                          const std::string &fault = "") {
        bus.use();
        std::vector<std::string> args = {"--name", emulator, "--serial", serial, "--flash", flashFile(emulator)};
        if (fast) args.push_back("--fast");
        if (!fault.empty()) args.insert(args.end(), {"--fault", fault});
        plugged.push_back(std::make_unique<EmulatorProcess>(args));
        EXPECT_TRUE(plugged.back()->plugged()) << emulator;
        return *plugged.back();
    }
    std::int64_t queued() const {
        auto h = records::SqliteHistory::open(bus.history(), records::SqliteHistory::Mode::Read);
        if (auto *e = std::get_if<records::Error>(&h)) return ADD_FAILURE() << e->text(), -1;
        const auto n = std::get<records::SqliteHistory>(h).queuedCount();
        return std::holds_alternative<std::int64_t>(n) ? std::get<std::int64_t>(n) : -1;
    }

    testsupport::PrivateBus bus;
    std::string name;
    std::unique_ptr<ToolProcess> station;
    std::vector<std::unique_ptr<EmulatorProcess>> plugged;
};

// The station's lines that are a controller's (--json lines or --events'
// results), read back; the line's "seconds", a fraction, is set aside.
std::vector<FlatObject> controllerLines(const std::string &out) {
    std::vector<FlatObject> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        if (const auto at = line.find(",\"seconds\":"); at != std::string::npos)
            line.erase(at, line.find_first_of(",}", at + 1) - at);
        auto o = program::json::readFlatObject(line);
        EXPECT_TRUE(o) << line;
        if (o && (o->count("result") || (o->count("event") && o->at("event").text == "result"))) found.push_back(*o);
    }
    return found;
}

class Line : public ::testing::Test {
protected:
    void SetUp() override {
        if (!pg_.skipReason().empty()) GTEST_SKIP() << pg_.skipReason();
    }

    // The server's records, by serial.
    std::multimap<std::string, FlashRecord> onServer() {
        auto link = records::ServerLink::connect(pg_.url());
        std::multimap<std::string, FlashRecord> out;
        if (auto *e = std::get_if<records::Error>(&link)) return ADD_FAILURE() << e->text(), out;
        auto all = std::get<records::ServerLink>(link).select({});
        if (auto *e = std::get_if<records::Error>(&all)) return ADD_FAILURE() << e->text(), out;
        for (auto &r : std::get<std::vector<FlashRecord>>(all)) out.emplace(r.serial, r);
        return out;
    }

    testsupport::PgCluster pg_;
};

// Two stations flash at once into one database; the server goes away for a
// while (the stations keep flashing, each says so once and keeps its
// records queued) and comes back: each record then reaches it once.
TEST_F(Line, TwoStationsShareOneServerThatGoesAwayForAWhile) {
    Bench a("line-a"), b("line-b");
    a.start(pg_.url(), "--json");
    b.start(pg_.url(), "--json");
    int done = 0;
    const auto flashAll = [&](const std::vector<std::tuple<Bench *, std::string, std::string>> &controllers) {
        for (const auto &[bench, emulator, fault] : controllers)
            bench->plug(emulator, bench->name + "-" + emulator, true, fault);
        ++done;
        for (Bench *bench : {&a, &b})
            ASSERT_TRUE(bench->station->awaitOutputCount("\"result\":", done * 2)) << bench->name;
    };
    flashAll({{&a, "emu-1", ""}, {&a, "emu-2", ""}, {&b, "emu-1", ""}, {&b, "emu-2", ""}});

    ASSERT_TRUE(pg_.stop());
    flashAll({{&a, "emu-3", ""}, {&a, "emu-4", ""}, {&b, "emu-3", ""}, {&b, "emu-4", "erase-fail@5"}});
    for (Bench *bench : {&a, &b}) {
        ASSERT_TRUE(bench->station->awaitOutput("records stay queued in " + bench->bus.history())) << bench->name;
        EXPECT_EQ(bench->queued(), 2) << bench->name;
    }

    ASSERT_TRUE(pg_.start());
    flashAll({{&a, "emu-5", ""}, {&a, "emu-6", ""}, {&b, "emu-5", ""}, {&b, "emu-6", ""}});
    for (Bench *bench : {&a, &b})
        ASSERT_TRUE(bench->station->awaitOutput("answers again; every queued record sent")) << bench->name;

    auto server = onServer();
    EXPECT_EQ(server.size(), 12u);
    for (Bench *bench : {&a, &b}) {
        SCOPED_TRACE(bench->name);
        bench->station->signal(SIGTERM);
        const auto r = bench->station->finish();
        EXPECT_EQ(r.status, bench == &a ? 0 : 5) << r.err;
        const auto err = r.err;
        EXPECT_EQ(err.find("stay queued"), err.rfind("stay queued")) << "the outage is said once\n" << err;
        const auto said = controllerLines(r.out);
        ASSERT_EQ(said.size(), 6u) << r.out;
        for (const auto &line : said) {
            const std::string serial = line.at("serial").text;
            ASSERT_EQ(server.count(serial), 1u) << serial;
            const FlashRecord &rec = server.find(serial)->second;
            EXPECT_EQ(rec.station, bench->name);
            EXPECT_EQ(rec.where, line.at("where").text);
            EXPECT_EQ(rec.result, line.at("result").text) << serial;
            EXPECT_EQ(rec.status, line.at("status").number) << serial;
            if (rec.status) {
                EXPECT_EQ(rec.reason, line.at("reason").text) << serial;
            }
        }
        EXPECT_EQ(bench->queued(), 0);
    }
    EXPECT_EQ(server.find("line-b-emu-4")->second.stage, "erase");
}

// A station killed outright while it flashes loses nothing it had queued:
// started again, it sends the queue first. The controller under way has no
// record until it is flashed again, and no record says flashed for one
// whose flash did not verify.
TEST_F(Line, AStationKilledMidFlashSendsItsQueueWhenStartedAgain) {
    Bench bench("line-k");
    ASSERT_TRUE(pg_.stop());
    bench.start(pg_.url(), "--events");
    bench.plug("emu-a", "SER-A");
    ASSERT_TRUE(bench.station->awaitOutputCount("\"event\":\"result\"", 1));
    auto &mismatch = bench.plug("emu-v", "SER-V", true, "bitflip@100");
    ASSERT_TRUE(bench.station->awaitOutputCount("\"event\":\"result\"", 2));
    mismatch.unplug();
    bench.plug("emu-p", "SER-P", false);  // a real controller's pace: a second and a half
    ASSERT_TRUE(bench.station->awaitOutput("\"serial\":\"SER-P\",\"stage\":\"program\""));
    bench.station->signal(SIGKILL);
    const auto killed = bench.station->finish();
    ASSERT_EQ(killed.signal, SIGKILL);
    EXPECT_EQ(bench.queued(), 2) << killed.err;
    EXPECT_FALSE(bench.holdsDemo("emu-p"));

    ASSERT_TRUE(pg_.start());
    bench.start(pg_.url(), "--events");
    ASSERT_TRUE(bench.station->awaitOutput("sent 2 records queued by an earlier run"));
    ASSERT_TRUE(bench.station->awaitOutputCount("\"event\":\"result\"", 1));  // SER-P, flashed again
    bench.station->signal(SIGTERM);
    const auto again = bench.station->finish();
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(bench.queued(), 0);

    const auto server = onServer();
    ASSERT_EQ(server.size(), 3u);
    const std::map<std::string, std::pair<std::string, std::string>> expected = {
        {"SER-A", {"emu-a", "flashed"}}, {"SER-V", {"emu-v", "failed"}}, {"SER-P", {"emu-p", "flashed"}}};
    for (const auto &[serial, want] : expected) {
        SCOPED_TRACE(serial);
        ASSERT_EQ(server.count(serial), 1u);
        const auto &rec = server.find(serial)->second;
        EXPECT_EQ(rec.result, want.second);
        EXPECT_EQ(rec.where, bench.socket(want.first));
        EXPECT_EQ(rec.result == "flashed", bench.holdsDemo(want.first))
            << "a record says flashed only when it holds the image";
    }
    EXPECT_EQ(server.find("SER-V")->second.stage, "verify");
}

// A session of the test's own on the server, as its superuser.
class Session {
public:
    explicit Session(const std::string &url) : c_(PQconnectdb(url.c_str())) {
        EXPECT_EQ(PQstatus(c_), CONNECTION_OK) << PQerrorMessage(c_);
    }
    ~Session() { PQfinish(c_); }
    std::string run(const std::string &sql) {
        PGresult *r = PQexec(c_, sql.c_str());
        const auto status = PQresultStatus(r);
        EXPECT_TRUE(status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK) << sql << ": " << PQerrorMessage(c_);
        std::string first = status == PGRES_TUPLES_OK && PQntuples(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        return first;
    }

private:
    PGconn *c_;
};

// A server that stalls under a station of four controllers: its table
// locked by another session (as an ALTER TABLE would), or the station's
// backend stopped. Each controller is flashed and its line said in its
// time, a SIGTERM ends the station all the same, and once the server is
// back every record reaches it exactly once.
TEST_F(Line, AStalledServerHoldsNoFlashNoLineAndNoStop) {
    for (const bool stopped : {false, true}) {
        const std::string name = stopped ? "stall-stopped" : "stall-locked";
        SCOPED_TRACE(name);
        Bench bench(name);
        // A record an earlier run left queued: its sending says the station's
        // pusher is connected, and with it its backend.
        {
            std::filesystem::create_directories(std::filesystem::path(bench.bus.history()).parent_path());
            auto h = records::SqliteHistory::open(bench.bus.history(), records::SqliteHistory::Mode::Write);
            ASSERT_TRUE(std::holds_alternative<records::SqliteHistory>(h));
            auto earlier = records::FlashRecord{};
            earlier.id = records::newRecordId();
            earlier.startedAt = earlier.endedAt = "2026-12-15T02:10:00.125Z";
            earlier.station = name;
            earlier.serial = name + "-earlier";
            earlier.result = "flashed";
            ASSERT_FALSE(std::get<records::SqliteHistory>(h).add(earlier, true));
        }
        bench.start(pg_.url(), "--json");
        ASSERT_TRUE(bench.station->awaitOutput("sent 1 records queued by an earlier run"));

        Session other(pg_.url());
        int backend = 0;
        if (stopped) {
            backend = std::stoi(other.run("SELECT pid FROM pg_stat_activity WHERE application_name = 'corvane'"
                                          " AND pid <> pg_backend_pid()"));
            ASSERT_EQ(::kill(backend, SIGSTOP), 0);
        } else {
            other.run("BEGIN");
            other.run("LOCK TABLE corvane_flashes IN ACCESS EXCLUSIVE MODE");
        }
        for (int n = 1; n <= 4; ++n) bench.plug("emu-" + std::to_string(n), name + "-" + std::to_string(n));
        EXPECT_TRUE(bench.station->awaitOutputCount("\"result\":\"flashed\"", 4)) << "each said in its time";
        bench.station->signal(SIGTERM);
        const auto r = bench.station->finish(30000);
        EXPECT_FALSE(r.hung) << "the station ends whatever the server does\n" << r.err;
        EXPECT_EQ(r.status, 0) << r.err;
        for (int n = 1; n <= 4; ++n) EXPECT_TRUE(bench.holdsDemo("emu-" + std::to_string(n)));

        if (stopped) ASSERT_EQ(::kill(backend, SIGCONT), 0);
        else other.run("COMMIT");
        bench.bus.use();
        ToolProcess push(CORVANE_CLI_PATH, {"records", "--push", "--record", pg_.url()});
        const auto pushed = push.finish();
        EXPECT_EQ(pushed.status, 0) << pushed.err;
        EXPECT_EQ(bench.queued(), 0) << pushed.out;
        const auto server = onServer();
        for (const std::string &serial : {name + "-earlier", name + "-1", name + "-2", name + "-3", name + "-4"})
            EXPECT_EQ(server.count(serial), 1u) << serial;
    }
}

// A server that takes the connection and never answers: the station flashes
// and says its four controllers while its pusher waits, a SIGTERM ends it
// within the pusher's bound, and the records stay queued for later.
TEST_F(Line, AServerThatNeverAnswersHoldsNoFlashNoLineAndNoStop) {
    const testsupport::Listener silent;
    Bench bench("silent");
    bench.start("postgresql://line@127.0.0.1:" + std::to_string(silent.port()) + "/line", "--json");
    for (int n = 1; n <= 4; ++n) bench.plug("emu-" + std::to_string(n), "silent-" + std::to_string(n));
    EXPECT_TRUE(bench.station->awaitOutputCount("\"result\":\"flashed\"", 4)) << "each said in its time";
    bench.station->signal(SIGTERM);
    const auto r = bench.station->finish(30000);
    EXPECT_FALSE(r.hung) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(bench.queued(), 4) << r.err;
    EXPECT_TRUE(silent.connectedTo()) << "the pusher did reach it";
}

// A record the server refuses for what it holds (here a check its table was
// given) is set aside, said once with its id, serial and the server's
// reason; the station's other records go on; records --push, --summary and
// --unsent count and show it.
TEST_F(Line, ARecordTheServerRefusesIsSetAsideSaidOnceAndShown) {
    records::ServerLink::connect(pg_.url());  // the schema, for the check
    Session(pg_.url()).run("ALTER TABLE corvane_flashes ADD CONSTRAINT no_bad_serial CHECK (serial <> 'SER-BAD')");
    Bench bench("aside");
    bench.start(pg_.url(), "--json");
    for (const char *serial : {"SER-1", "SER-BAD", "SER-2"}) {
        bench.plug(std::string("emu-") + serial, serial);
        ASSERT_TRUE(bench.station->awaitOutput(std::string("\"serial\":\"") + serial + "\"")) << serial;
    }
    ASSERT_TRUE(bench.station->awaitOutput("no_bad_serial"));
    bench.station->signal(SIGTERM);
    const auto r = bench.station->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("refused record"), r.err.rfind("refused record")) << "said once\n" << r.err;
    EXPECT_NE(r.err.find("(serial SER-BAD)"), std::string::npos) << r.err;
    const auto server = onServer();
    EXPECT_EQ(server.size(), 2u);
    EXPECT_EQ(server.count("SER-BAD"), 0u);

    bench.bus.use();
    const auto cli = [&](std::vector<std::string> args) {
        ToolProcess p(CORVANE_CLI_PATH, std::move(args));
        return p.finish();
    };
    const auto push = cli({"records", "--push", "--record", pg_.url()});
    EXPECT_EQ(push.status, 0) << push.err;
    EXPECT_NE(push.out.find("0 left; 1 set aside"), std::string::npos) << push.out;
    const auto unsent = cli({"records", "--unsent", "--json", "--record", pg_.url()});
    EXPECT_EQ(unsent.status, 0) << unsent.err;
    EXPECT_NE(unsent.out.find("\"unsent\":\"set_aside\""), std::string::npos) << unsent.out;
    EXPECT_NE(unsent.out.find("no_bad_serial"), std::string::npos) << unsent.out;
    EXPECT_NE(unsent.out.find("\"serial\":\"SER-BAD\""), std::string::npos) << unsent.out;
    const auto summary = cli({"records", "--summary", "--record", pg_.url()});
    EXPECT_EQ(summary.status, 0) << summary.err;
    EXPECT_NE(summary.err.find("1 set aside in " + bench.bus.history()), std::string::npos) << summary.err;
}

}  // namespace
