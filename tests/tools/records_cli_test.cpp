// corvane-cli's records, as a user meets them: a flash recorded before it
// is reported done, a record that cannot be written stopping the flash
// before it starts (where it was asked for) or said once (the default
// history), and the records command's answers.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <csignal>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <sstream>

#include "emulated_controllers.h"
#include "listener.h"
#include "program/json_read.h"
#include "protocol/sha256.h"
#include "records/flash_record.h"
#include "tool_process.h"

namespace {

class Records : public EmulatedControllers {
protected:
    // The demo file's SHA-256, as sha256sum says it.
    static std::string demoSha256() {
        std::ifstream in(CORVANE_DEMO_MTP, std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), {}};
        return isp::hex(isp::sha256({reinterpret_cast<const std::uint8_t *>(bytes.data()), bytes.size()}));
    }
    static int lines(const std::string &text) { return static_cast<int>(std::count(text.begin(), text.end(), '\n')); }
};

TEST_F(Records, AFlashIsRecordedWithWhatItWasAndHowItWent) {
    auto good = plug("emu-1", "SER-A", {"--fast", "--board", "2", "--app-version", "1.0.0"});
    auto bad = plug("emu-2", "SER-B", {"--fast", "--fault", "stall@40"});
    auto checked = plug("emu-3", "SER-C");
    ASSERT_EQ(cli({"flash", "-s", "SER-A", "--station", "bench-7", "--operator", "ann", CORVANE_DEMO_MTP}).status, 0);
    ASSERT_EQ(cli({"flash", "-s", "SER-B", CORVANE_DEMO_MTP}).status, 6);
    ASSERT_EQ(cli({"flash", "-n", "-s", "SER-C", CORVANE_DEMO_MTP}).status, 0);

    const auto all = cli({"records", "--json"});
    ASSERT_EQ(all.status, 0) << all.err;
    ASSERT_EQ(lines(all.out), 3) << all.out;
    const auto flashed = cli({"records", "--json", "--serial", "SER-A", "--station", "bench-7"});
    EXPECT_EQ(lines(flashed.out), 1) << flashed.out;
    for (const std::string &part :
         {"\"station\":\"bench-7\",\"operator\":\"ann\",\"place\":\"" + socket("emu-1") + "\",\"serial\":\"SER-A\"",
          std::string("\"board_before\":2,\"version_before\":\"1.0.0\",\"board_after\":2,\"version_after\":null"),
          "\"file_name\":\"" CORVANE_DEMO_MTP "\",\"file_sha256\":\"" + demoSha256() + "\"",
          std::string("\"program_version\":\"" CORVANE_VERSION "\""),
          std::string("\"result\":\"flashed\",\"status\":0"),
          std::string("\"dry_run\":false,\"refused_before_erase\":false")})
        EXPECT_TRUE(has(flashed.out, part)) << part << "\n" << flashed.out;
    EXPECT_FALSE(has(flashed.out, "_ms\":null")) << "every stage ran: " << flashed.out;

    const auto failed = cli({"records", "--json", "--failed"});
    EXPECT_EQ(lines(failed.out), 1) << failed.out;
    EXPECT_TRUE(has(failed.out, "\"result\":\"failed\",\"status\":6,\"stage\":\"program\",\"reason\":\"timeout\""))
        << failed.out;
    EXPECT_TRUE(has(failed.out, "\"verify_ms\":null")) << failed.out;
    EXPECT_TRUE(has(failed.out, "\"station\":\"" + records::hostName() + "\"")) << failed.out;

    EXPECT_TRUE(has(all.out, "\"result\":\"checked\"")) << all.out;
    EXPECT_TRUE(has(all.out, "\"dry_run\":true")) << all.out;

    // For people: a table, newest first; a summary per firmware and station.
    const auto table = cli({"records"});
    EXPECT_EQ(table.out.rfind("STARTED (UTC)", 0), 0u) << table.out;
    EXPECT_LT(table.out.find("checked (dry run)"), table.out.find("program: timeout")) << table.out;
    const auto summary = cli({"records", "--summary", "--json"});
    EXPECT_EQ(lines(summary.out), 2) << summary.out;  // two stations
    EXPECT_TRUE(has(summary.out,
                    "\"flashed\":0,\"failed\":1,\"failures\":[{\"stage\":\"program\",\"reason\":"
                    "\"timeout\",\"count\":1}],\"median_seconds\":null"))
        << summary.out;
}

TEST_F(Records, APlaceAskedForThatCannotTakeARecordStopsTheFlashBeforeItStarts) {
    auto a = plug("emu-1", "SER-A");
    const auto newer = bus.file("newer.sqlite");
    {
        sqlite3 *db = nullptr;
        sqlite3_open(newer.c_str(), &db);
        sqlite3_exec(db, "PRAGMA user_version=99", nullptr, nullptr, nullptr);
        sqlite3_close(db);
    }
    const struct {
        std::string where, says;
    } cases[] = {
        {newer, newer + ": refused: its schema is version 99, newer than this corvane knows"},
        {bus.root(), bus.root() + ": cannot open: is a directory, not a regular file"},
        {bus.file("no/such/folder.sqlite"), bus.file("no/such/folder.sqlite") + ": cannot open"},
        {"postgresql://line:s3cret@db.example.org/line", "postgresql://line@db.example.org/line: refused"},
    };
    for (const auto &c : cases) {
        const auto r = cli({"flash", "--record", c.where, CORVANE_DEMO_MTP});
        EXPECT_EQ(r.status, 9) << c.where << "\n" << r.err;
        EXPECT_TRUE(has(r.err, "corvane-cli: record failed: " + c.says)) << r.err;
        EXPECT_FALSE(has(r.err + r.out, "s3cret")) << r.err;
    }
    EXPECT_FALSE(holdsDemo("emu-1")) << "nothing flashed that could not be recorded";
}

TEST_F(Records, TheDefaultHistoryThatCannotBeWrittenIsSaidOnceAndAFlashGoesOnButNoStation) {
    auto a = plug("emu-1", "SER-A");
    std::ofstream(bus.file("state"));  // XDG_STATE_HOME is a file: no folder can be made in it
    const auto r = cli({"flash", CORVANE_DEMO_MTP});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(holdsDemo("emu-1"));
    EXPECT_TRUE(
        has(r.err, "corvane-cli: record: " + bus.file("state") + "/corvane: cannot create the history's folder"))
        << r.err;
    EXPECT_TRUE(has(r.err, "unrecorded")) << r.err;
    const auto none = cli({"flash", "--no-record", CORVANE_DEMO_MTP});
    EXPECT_FALSE(has(none.err, "record")) << none.err;

    // The station takes no controller it cannot record, its default history's
    // included: it does not start.
    auto b = plug("emu-2", "SER-B");
    const auto station = cli({"flash", "--each", CORVANE_DEMO_MTP});
    EXPECT_EQ(station.status, 9) << station.err;
    EXPECT_TRUE(has(station.err, bus.file("state") + "/corvane: cannot create the history's folder")) << station.err;
    EXPECT_FALSE(holdsDemo("emu-2"));
}

// What a line says, or a record: a controller's place and serial.
struct Named {
    std::string place, serial;
    bool operator==(const Named &) const = default;
};

// The JSON lines of text, read back (a line that is none fails the test);
// a station's line's "seconds", a fraction, is set aside.
std::vector<program::json::FlatObject> flatLines(const std::string &text) {
    std::vector<program::json::FlatObject> out;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        if (const auto at = line.find(",\"seconds\":"); at != std::string::npos)
            line.erase(at, line.find_first_of(",}", at + 1) - at);
        auto o = program::json::readFlatObject(line);
        EXPECT_TRUE(o) << line;
        if (o) out.push_back(std::move(*o));
    }
    return out;
}

std::string textOf(const program::json::FlatObject &o, const char *key) {
    auto at = o.find(key);
    return at != o.end() && at->second.kind == program::json::Scalar::Kind::Text ? at->second.text : "";
}

// Twelve controllers flashed side by side, some at a real controller's pace
// so that their results come in between the others': every line that names a record
// (the events' "recorded" lines, the --json document's results, the
// station's lines) names the record of that very controller's flash, as
// `records --json` lists it, and no two name the same.
TEST_F(Records, EachLineNamesTheRecordOfItsOwnControllersFlash) {
    const auto place = [&](int i) { return socket("emu-" + std::to_string(i)); };

    const struct {
        const char *name;
        std::vector<std::string> args;
    } runs[] = {
        {"threads", {"flash", "--all", "--events", "--json", CORVANE_DEMO_MTP}},
        {"workers", {"flash", "--all", "--isolate", "--events", "--json", CORVANE_DEMO_MTP}},
        {"station", {"flash", "--each", "--json", "--log", bus.file("station.log"), CORVANE_DEMO_MTP}},
        {"station's events", {"flash", "--each", "--json", "--events", CORVANE_DEMO_MTP}},
    };
    std::vector<std::pair<std::string, Named>> said;  // each line's record id, and whom the line names
    for (const auto &run : runs) {
        SCOPED_TRACE(run.name);
        // Plugged anew for each run (a flashed one leaves for its program);
        // one in three at a real controller's pace, the others at once.
        std::vector<std::unique_ptr<testsupport::EmulatorProcess>> plugged;
        for (int i = 0; i < 12; ++i)
            plugged.push_back(plug("emu-" + std::to_string(i), "SER-" + std::to_string(i),
                                   i % 3 == 1 ? std::vector<std::string>{} : std::vector<std::string>{"--fast"}));
        std::string out;
        if (run.args[1] == "--each") {
            testsupport::ToolProcess station(CORVANE_CLI_PATH, run.args);
            // Its twelve lines, or with --events its twelve results.
            const bool events = run.args[3] == "--events";
            EXPECT_TRUE(station.awaitOutputCount(events ? "\"event\":\"result\"" : "\"result\":\"", 12, 60000));
            station.signal(SIGTERM);
            const auto r = station.finish();
            EXPECT_EQ(r.status, 0) << r.err;
            out = r.out;
        } else {
            const auto r = cli(run.args);
            EXPECT_EQ(r.status, 0) << r.err;
            out = r.out;
            // The document, last, is not flat: each result's record_id comes
            // first, then its controller.
            const std::string document = out.substr(out.rfind("\n{", out.size() - 2) + 1);
            out.erase(out.size() - document.size());
            for (std::size_t at = document.find("{\"record_id\":\""); at != std::string::npos;
                 at = document.find("{\"record_id\":\"", at + 1)) {
                const auto id = document.substr(at + 14, document.find('"', at + 14) - at - 14);
                const auto where = document.find("\"where\":\"", at) + 9;
                const auto serial = document.find("\"serial\":\"", at) + 10;
                said.push_back({id,
                                {document.substr(where, document.find('"', where) - where),
                                 document.substr(serial, document.find('"', serial) - serial)}});
            }
        }
        int lines = 0;
        for (const auto &o : flatLines(out)) {
            if (!o.count("record_id") || (o.count("event") && textOf(o, "event") != "recorded")) continue;
            said.push_back({textOf(o, "record_id"), {textOf(o, "where"), textOf(o, "serial")}});
            ++lines;
        }
        EXPECT_EQ(lines, 12) << out;
        for (int i = 0; i < 12; ++i) EXPECT_TRUE(holdsDemo("emu-" + std::to_string(i))) << place(i);
    }
    EXPECT_EQ(said.size(), 12u * 6) << "the two gangs' documents too";

    std::map<std::string, Named> records;
    const auto listed = cli({"records", "--json"});
    ASSERT_EQ(listed.status, 0) << listed.err;
    for (const auto &r : flatLines(listed.out)) records[textOf(r, "id")] = {textOf(r, "place"), textOf(r, "serial")};
    EXPECT_EQ(records.size(), 12u * 4);
    std::map<std::string, int> lineCount;
    for (const auto &[id, who] : said) {
        ASSERT_TRUE(records.count(id)) << "no record " << id << " (" << who.serial << ")";
        EXPECT_EQ(records[id], who) << id << " names " << records[id].serial << " at " << records[id].place
                                    << ", on the line of " << who.serial << " at " << who.place;
        ++lineCount[id];
    }
    // A gang's record is named twice (its events and its document), the
    // station's once: never by two controllers.
    EXPECT_EQ(lineCount.size(), 12u * 4);

    // The station's --json log is JSON Lines throughout, its run's first and
    // last lines too.
    const auto jq = testsupport::runTool("/usr/bin/jq", {"-c", ".", bus.file("station.log")});
    EXPECT_EQ(jq.status, 0) << jq.err;
    const auto logged = flatLines(jq.out);
    ASSERT_EQ(logged.size(), 14u) << jq.out;
    EXPECT_EQ(textOf(logged.front(), "event"), "run-started");
    EXPECT_EQ(textOf(logged.back(), "event"), "run-ended");
    EXPECT_EQ(textOf(logged.back(), "stopped_by"), "SIGTERM");
}

TEST_F(Records, TheRecordsCommandRefusesWhatItCannotDo) {
    const struct {
        std::vector<std::string> args;
        std::string says;
    } cases[] = {
        {{"records", "--since", "yesterday"}, "--since=yesterday: not a time"},
        {{"records", "--push"}, "records --push sends to a server"},
        {{"records", "--path", "x"}, "records reads records: no --path"},
        {{"list", "--summary"}, "--summary is for records"},
        {{"info", "--operator", "ann"}, "--operator is for flash"},
        {{"flash", "--record", "x", "--no-record", "f.mtp"}, "--record or --no-record, not both"},
    };
    for (const auto &c : cases) {
        const auto r = cli(c.args);
        EXPECT_EQ(r.status, 2) << c.says;
        EXPECT_TRUE(has(r.err, c.says)) << r.err;
    }
    // No history yet: no records, and a word on it.
    const auto empty = cli({"records"});
    EXPECT_EQ(empty.status, 0) << empty.err;
    EXPECT_TRUE(has(empty.err, "none yet")) << empty.err;
    const auto named = cli({"records", "--record", bus.file("absent.sqlite")});
    EXPECT_EQ(named.status, 9);
    EXPECT_TRUE(has(named.err, bus.file("absent.sqlite") + ": cannot open")) << named.err;
}

// A --record URL that holds a password, in any form libpq reads, or that can
// never work: refused at the start with status 9 before anything is sent
// (nothing connects), nothing flashed, and the password in nothing the tool
// writes.
TEST_F(Records, AURLWithAPasswordOrThatCanNeverWorkIsRefusedBeforeAnythingIsSent) {
    auto a = plug("emu-1", "SER-A");
    const testsupport::Listener server;
    const std::string host = "127.0.0.1:" + std::to_string(server.port());
    const struct {
        std::string url, secret, says;
    } cases[] = {
        {"postgresql://line:s3c?ret@" + host + "/line", "s3c?ret", "holds a password"},
        {"postgresql://line:s3c#ret@" + host + "/line", "s3c#ret", "holds a password"},
        {"postgresql://line:s3c@ret@" + host + "/line", "s3c@ret", "holds a password"},
        {"postgresql://line:s3c%40ret@" + host + "/line", "s3c%40ret", "holds a password"},
        {"postgresql://line@" + host + "/line?password=s3cret", "s3cret", "holds a password"},
        {"postgresql://line@" + host + "/line?%70assword=s3cret", "s3cret", "holds a password"},
        {"postgresql://line@" + host + "/line?passwo%72d=s3cret", "s3cret", "holds a password"},
        {"postgresql://line@[::1/line", "", "cannot be read by libpq"},
        {"postgresql://line@" + host + "/line?colour=blue", "", "invalid URI query parameter"},
        {"postgresql://line@" + host + "/line?sslmode=sometimes", "", "invalid sslmode value"},
        {"postgresql://line@127.0.0.1:fivefour/line", "", "invalid integer value"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.url);
        for (const std::vector<std::string> &args :
             {std::vector<std::string>{"flash", "--json", "--record", c.url, CORVANE_DEMO_MTP},
              {"flash", "--events", "--record", c.url, CORVANE_DEMO_MTP},
              {"flash", "--each", "--json", "--record", c.url, CORVANE_DEMO_MTP},
              {"records", "--json", "--record", c.url},
              {"records", "--push", "--record", c.url}}) {
            const auto r = cli(args);
            EXPECT_EQ(r.status, 9) << args[1] << "\n" << r.err << r.out;
            EXPECT_TRUE(has(r.err + r.out, c.says)) << r.err << r.out;
            if (!c.secret.empty()) {
                EXPECT_FALSE(has(r.err + r.out, c.secret)) << r.err << r.out;
                EXPECT_FALSE(has(r.err + r.out, "ret@")) << r.err << r.out;
                EXPECT_TRUE(has(r.err + r.out, "PGPASSWORD")) << r.err << r.out;
            }
        }
    }
    EXPECT_FALSE(server.connectedTo()) << "nothing was sent";
    EXPECT_FALSE(holdsDemo("emu-1")) << "nothing flashed";
}

// After a run the history file alone holds every record (a copy of it reads
// them all), and a user who may read it but not write it reads them too.
TEST_F(Records, TheHistoryFileAloneHoldsEveryRecordAndReadsReadOnly) {
    auto a = plug("emu-1", "SER-A"), b = plug("emu-2", "SER-B");
    const auto history = bus.file("history.sqlite");
    ASSERT_EQ(cli({"flash", "-n", "-s", "SER-A", "--record", history, CORVANE_DEMO_MTP}).status, 0);
    ASSERT_EQ(cli({"flash", "--all", "--record", history, CORVANE_DEMO_MTP}).status, 0);
    const auto copy = bus.file("COPY");
    std::filesystem::copy_file(history, copy);
    const auto copied = cli({"records", "--json", "--record", copy});
    EXPECT_EQ(copied.status, 0) << copied.err;
    EXPECT_EQ(lines(copied.out), 3) << copied.out;

    // A folder and a file its user may read, not write: as nobody when we
    // are root (who may write anything), else by their modes.
    char folder[] = "/tmp/corvane-readonly-XXXXXX";
    ASSERT_TRUE(::mkdtemp(folder));
    const std::string dir = folder, file = dir + "/history.sqlite";
    std::filesystem::copy_file(history, file);
    std::vector<std::string> run = {CORVANE_CLI_PATH};
    if (::geteuid() == 0) {
        // The tool and its library copied where nobody may run them (the tree
        // may lie under a home only its owner enters).
        const std::string cli = dir + "/corvane-cli", lib = std::filesystem::path(CORVANE_CLI_PATH).parent_path().parent_path() / "ispdll/libispdll.so.1";
        std::filesystem::copy_file(CORVANE_CLI_PATH, cli);
        std::filesystem::copy_file(lib, dir + "/libispdll.so.1");
        run = {"/usr/bin/setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups", "--", "/usr/bin/env",
               "LD_LIBRARY_PATH=" + dir, cli};
        ::chmod(cli.c_str(), 0755);
    }
    ::chmod(file.c_str(), 0444);
    ::chmod(dir.c_str(), 0555);
    run.insert(run.end(), {"records", "--json", "--record", file});
    const auto r = testsupport::runTool(run[0], {run.begin() + 1, run.end()}, 60000);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(lines(r.out), 3) << r.out;
    EXPECT_EQ(::access((file + "-wal").c_str(), F_OK), -1) << "nothing was written beside it";
    ::chmod(dir.c_str(), 0700);
    std::filesystem::remove_all(dir);
}

}  // namespace
