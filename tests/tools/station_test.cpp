// corvane-cli's flashing station (flash --each) and the commands that write
// nothing (verify, start, flash --dry-run), against emulated controllers
// plugged and unplugged as a bench operator would.
#include <gtest/gtest.h>

#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "device_flash.h"
#include "emulated_controllers.h"
#include "protocol/bytes.h"
#include "protocol/mtp_file.h"
#include "protocol/sha256.h"
#include "emulator_process.h"
#include "ispdll.h"
#include "tool_process.h"
#include "tools/run/run_image.h"

namespace {

using testsupport::EmulatorProcess;
using testsupport::ToolProcess;
using testsupport::ToolResult;

class Station : public EmulatedControllers {
protected:
    static std::vector<std::string> lines(const std::string &text) {
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) out.push_back(line);
        return out;
    }
    static std::vector<std::string> fields(const std::string &line) {
        std::vector<std::string> out;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, '\t');) out.push_back(f);
        return out;
    }
    // The result lines of the controller at socket(name).
    std::vector<std::vector<std::string>> resultsOf(const std::string &out, const std::string &name) const {
        std::vector<std::vector<std::string>> found;
        for (const auto &l : lines(out))
            if (auto f = fields(l); f.size() >= 5 && f[1] == socket(name)) found.push_back(f);
        return found;
    }
};

// Two that come are flashed; one that fails and stays is not flashed again
// when others come and go, but is once it has been unplugged and comes
// back; SIGTERM ends it with a summary, the failure's status, and the log
// holding exactly the lines printed.
TEST_F(Station, FlashesEachOnceAndAgainOnlyAfterItWasUnplugged) {
    const std::string log = bus.file("station.log");
    const std::string torn = "2026-12-14T10:00:00Z\t/dev/hidraw3\t00";  // a line another run never ended
    testsupport::writeFile(log, {torn.begin(), torn.end()});
    const std::string firmware = bus.file("fw.mtp");
    testsupport::writeFile(firmware, testsupport::readFile(CORVANE_DEMO_MTP));
    ToolProcess station(CORVANE_CLI_PATH, {"flash", "--each", "-v", "--log", log, firmware});
    auto a = plug("emu-a", "SER-A");
    auto b = plug("emu-b", "SER-B");
    ASSERT_TRUE(station.awaitOutputCount("\tflashed\t", 2));
    EXPECT_TRUE(a->awaitExit() && b->awaitExit()) << "both left for their user program";
    testsupport::writeFile(firmware, {'x'});  // the file as it was at the start is what the run flashes

    auto bad = plug("emu-f", "SER-F", {"--fast", "--fault", "erase-fail@3"});
    ASSERT_TRUE(station.awaitOutput("\tfailed\t"));
    auto c = plug("emu-c", "SER-C");  // a look at the bus while SER-F stays
    ASSERT_TRUE(station.awaitOutputCount("\tflashed\t", 3));
    ASSERT_TRUE(station.awaitOutput("SER-C at " + socket("emu-c") + " went away"));

    bad->unplug();
    ASSERT_TRUE(station.awaitOutput("SER-F at " + socket("emu-f") + " went away"));
    auto back = plug("emu-f", "SER-F");
    ASSERT_TRUE(station.awaitOutputCount("\tflashed\t", 4));

    station.signal(SIGTERM);
    auto r = station.finish();
    EXPECT_EQ(r.status, 5) << "the erase failure's status\n" << r.err;
    EXPECT_TRUE(has(r.err, "station stopped by SIGTERM: 4 flashed, 1 failed")) << r.err;
    for (const char *name : {"emu-a", "emu-b", "emu-c"}) {
        auto results = resultsOf(r.out, name);
        ASSERT_EQ(results.size(), 1u) << name << "\n" << r.out;
        EXPECT_EQ(results[0][3], "flashed");
        EXPECT_TRUE(holdsDemo(name)) << name;
    }
    auto f = resultsOf(r.out, "emu-f");
    ASSERT_EQ(f.size(), 2u) << r.out;
    EXPECT_EQ(f[0][2], "SER-F");
    EXPECT_EQ(f[0][3], "failed");
    EXPECT_TRUE(has(f[0][5], "erase: ")) << f[0][5];
    EXPECT_EQ(f[1][3], "flashed");
    EXPECT_TRUE(holdsDemo("emu-f"));

    const auto logged = testsupport::readFile(log);
    EXPECT_EQ(controllerLines(logged), torn + "\n" + r.out) << "the same lines, each whole";
    // The run opens with a line naming the station and the firmware, by the
    // whole file's SHA-256 (as sha256sum says it) and the image's, and
    // closes with its summary.
    const std::string text(logged.begin(), logged.end());
    const auto file = testsupport::readFile(CORVANE_DEMO_MTP);  // what it held at the start
    const auto header = text.find("\n# ");
    ASSERT_NE(header, std::string::npos) << text;
    const std::string first = text.substr(header + 1, text.find('\n', header + 1) - header - 1);
    EXPECT_TRUE(has(first, "\tfile " + firmware + "\t")) << first;
    EXPECT_TRUE(has(first, "\tfile_sha256 " + isp::hex(isp::sha256(file)) + "\t")) << first;
    const auto image = isp::mtp::parse(file);
    ASSERT_TRUE(std::holds_alternative<isp::mtp::Image>(image));
    EXPECT_TRUE(has(first, "\timage_sha256 " + isp::hex(std::get<isp::mtp::Image>(image).sha256) + "\t")) << first;
    EXPECT_TRUE(has(text.substr(text.rfind("\n# ")), "station stopped by SIGTERM: 4 flashed, 1 failed")) << text;
}

// A controller whose process is killed (its description left behind, let
// go) is seen to go at once, and flashed when it comes back under the same
// name and serial: not a minute later, when the watch would look anyway.
TEST_F(Station, AControllerKilledAndPluggedAgainIsFlashedAgain) {
    ToolProcess station(CORVANE_CLI_PATH, {"flash", "--each", "-v", CORVANE_DEMO_MTP});
    auto killed = plug("emu-k", "SER-K", {"--fast", "--fault", "erase-fail@3"});
    ASSERT_TRUE(station.awaitOutput("\tfailed\t"));  // and it stays attached
    killed->signal(SIGKILL);
    ASSERT_TRUE(station.awaitOutput("SER-K at " + socket("emu-k") + " went away"));
    auto back = plug("emu-k", "SER-K");
    ASSERT_TRUE(station.awaitOutput("\tflashed\t"));
    station.signal(SIGTERM);
    auto r = station.finish();
    EXPECT_TRUE(has(r.err, "station stopped by SIGTERM: 1 flashed, 1 failed")) << r.err;
    EXPECT_TRUE(holdsDemo("emu-k"));
}

// The first signal lets the flash under way finish; a second aborts it,
// says the controller is left erased, and the next flash of it works. A
// hang-up (the terminal or the service gone) is a stop signal like the
// others: the line still comes, on stdout and in the log, then the summary.
TEST_F(Station, AFirstSignalLetsAFlashFinishASecondAbortsIt) {
    const struct {
        std::vector<int> signals;
        int status;
        const char *result;
    } cases[] = {
        {{SIGTERM}, 0, "flashed"},
        {{SIGTERM, SIGINT}, 128 + SIGINT, "interrupted"},
        {{SIGHUP}, 0, "flashed"},
        {{SIGHUP, SIGHUP}, 128 + SIGHUP, "interrupted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(sigabbrev_np(c.signals[0])) + " " + c.result);
        const std::string log = bus.file("station.log");
        std::remove(log.c_str());
        ToolProcess station(CORVANE_CLI_PATH, {"flash", "--each", "-v", "--json", "--log", log, CORVANE_DEMO_MTP});
        auto paced = plug("emu-p", "SER-P", {});  // a real controller's pace: a second to flash
        ASSERT_TRUE(station.awaitOutput("flashing SER-P at"));
        station.signal(c.signals[0]);
        ASSERT_TRUE(station.awaitOutput("stopping: 1 under way will finish"));
        for (std::size_t i = 1; i < c.signals.size(); ++i) station.signal(c.signals[i]);
        auto r = station.finish();
        EXPECT_EQ(r.signal, 0) << "ended by the signal itself";
        EXPECT_EQ(r.status, c.status) << r.err;
        auto docs = lines(r.out);
        ASSERT_EQ(docs.size(), 2u) << "one controller, then the summary\n" << r.out;
        EXPECT_TRUE(
            has(docs[0], "\"where\":\"" + socket("emu-p") + "\",\"serial\":\"SER-P\",\"result\":\"" + c.result + "\""))
            << docs[0];
        EXPECT_TRUE(has(docs[1], "\"status\":" + std::to_string(c.status) + ",\"file\":")) << docs[1];
        const std::string stoppedBy = std::string("\"stopped_by\":\"SIG") + sigabbrev_np(c.signals.back()) + "\"";
        EXPECT_TRUE(has(docs[1], stoppedBy)) << docs[1];
        EXPECT_EQ(controllerLines(testsupport::readFile(log)), docs[0] + "\n");
        if (c.status == 0) {
            EXPECT_TRUE(holdsDemo("emu-p"));
            continue;
        }
        EXPECT_TRUE(has(docs[0], "interrupted")) << docs[0];
        auto again = cli({"flash", CORVANE_DEMO_MTP});
        EXPECT_EQ(again.status, 0) << "let go cleanly: " << again.err;
        EXPECT_TRUE(holdsDemo("emu-p"));
    }
}

// A log the station cannot append to is refused before any controller is
// touched; a FIFO is refused too, not waited on for a reader.
TEST_F(Station, ALogItCannotAppendToStopsItBeforeAnyFlash) {
    auto a = plug("emu-a", "SER-A");
    const std::string fifo = bus.file("log.fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const struct {
        std::string log;
        const char *why;
    } cases[] = {
        {bus.root(), "Is a directory"},
        {"/dev/full", "not a regular file"},
        {bus.file("no/such/folder/log"), "No such file or directory"},
        {CORVANE_DEMO_MTP, "it is the firmware file"},
        {fifo, "not a regular file"},
    };
    for (const auto &[log, why] : cases) {
        auto r = cli({"flash", "--each", "--log", log, CORVANE_DEMO_MTP});
        EXPECT_EQ(r.status, 9) << log;
        EXPECT_TRUE(has(r.err, "corvane-cli: log " + log + ": cannot append to it: " + why)) << r.err;
        auto json = cli({"flash", "--each", "--json", "--log", log, CORVANE_DEMO_MTP});
        EXPECT_TRUE(has(json.out, "{\"ok\":false,\"file\":\"" CORVANE_DEMO_MTP "\",\"status\":9,\"stage\":\"log\""))
            << json.out;
    }
    EXPECT_FALSE(holdsDemo("emu-a"));
}

// A controller's line that cannot be written stops the station: the
// controller it flashed is named on stderr, the failure once with its own
// reason, and the status says so.
TEST_F(Station, ALineItCannotWriteStopsIt) {
    testsupport::Streams full, closed;
    full.stdoutFile = "/dev/full";
    closed.closeStdout = true;
    const struct {
        const char *what;
        testsupport::Streams streams;
        bool headOne;  // `| head -1`: stdout's reader goes after the first line
        const char *reason;
    } cases[] = {
        {">/dev/full", full, false, "No space left on device"},
        {">&-", closed, false, "Bad file descriptor"},
        {"| head -1", {}, true, "Broken pipe"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        ToolProcess station(CORVANE_CLI_PATH, {"flash", "--each", CORVANE_DEMO_MTP}, c.streams);
        std::unique_ptr<EmulatorProcess> first;
        if (c.headOne) {
            first = plug("emu-0", "SER-0");
            ASSERT_TRUE(station.awaitOutput("\tflashed\t"));
            station.closeOutput();
        }
        auto a = plug("emu-a", "SER-A");
        auto r = station.finish();
        EXPECT_EQ(r.status, 9) << r.err;
        EXPECT_EQ(r.signal, 0);
        const std::string said = std::string("standard output: cannot write a controller's line: ") + c.reason;
        EXPECT_TRUE(has(r.err, said)) << r.err;
        EXPECT_FALSE(has(r.err, "write error")) << "one failure, named once\n" << r.err;
        EXPECT_TRUE(has(r.err, socket("emu-a") + "\tSER-A\tflashed\t")) << r.err;
        EXPECT_TRUE(has(r.err, std::string("station stopped: ") + (c.headOne ? "2" : "1") + " flashed, 0 failed"))
            << r.err;
        EXPECT_TRUE(holdsDemo("emu-a"));
        std::remove(flashFile("emu-a").c_str());
    }
}

TEST_F(Station, OptionsThatDoNotGoTogetherAreRefused) {
    const std::vector<std::string> cases[] = {
        {"flash", "--each", "--all", CORVANE_DEMO_MTP},
        {"flash", "--each", "--serial", "X", CORVANE_DEMO_MTP},
        {"flash", "--each", "--wait", CORVANE_DEMO_MTP},
        {"flash", "--each", "--dry-run", CORVANE_DEMO_MTP},
        {"flash", "--log", "x.log", CORVANE_DEMO_MTP},
        {"flash", "--each", "--log=", CORVANE_DEMO_MTP},
        {"list", "--each"},
        {"verify", "--dry-run", CORVANE_DEMO_MTP},
        {"flash", "--bootloader", CORVANE_DEMO_MTP},
        {"verify"},
        {"verify", "--all", CORVANE_DEMO_MTP},
        {"start", CORVANE_DEMO_MTP},
        {"flash", "--feed", "file:///nowhere", CORVANE_DEMO_MTP},
        {"flash", "--each", "--feed-refresh", "5", CORVANE_DEMO_MTP},
        {"flash", "--each", "--feed", "file:///nowhere", "--feed-refresh", "soon"},
        {"flash", "--each", "--feed", "file:///nowhere", CORVANE_DEMO_MTP, CORVANE_DEMO_MTP},
    };
    for (const auto &args : cases) {
        auto r = cli(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_TRUE(has(r.err, "corvane-cli --help' for more information")) << r.err;
    }
    // The service's empty feed settings are none given: its empty FIRMWARE
    // beside them is still a file missing.
    auto empty = cli({"flash", "--each", "--feed=", "--feed-root=", "--feed-refresh=", ""});
    EXPECT_EQ(empty.status, 4) << empty.err;
    EXPECT_TRUE(has(empty.err, "no file name given")) << empty.err;
}

// verify answers yes or no without writing; a controller it cannot ask is
// neither; --dry-run checks all a flash would and erases nothing; start is
// refused for an application not verified since its programming.
TEST_F(Station, VerifyStartAndDryRunWriteNothing) {
    auto a = plug("emu-a", "SER-A");
    const auto before = testsupport::readFile(flashFile("emu-a"));

    auto dry = cli({"flash", "--dry-run", CORVANE_DEMO_MTP});
    EXPECT_EQ(dry.status, 0) << dry.err;
    EXPECT_TRUE(has(dry.out, "SER-A at " + socket("emu-a") + ": would erase 246 pages")) << dry.out;
    auto no = cli({"verify", CORVANE_DEMO_MTP});
    EXPECT_EQ(no.status, 1) << no.err;
    EXPECT_TRUE(has(no.out, "does not hold " CORVANE_DEMO_MTP)) << no.out;
    auto refused = cli({"start"});
    EXPECT_EQ(refused.status, 8);
    EXPECT_TRUE(has(refused.err, "start failed: the controller refused: it starts only an application verified"))
        << refused.err;
    auto restarted = cli({"start", "--bootloader", "--json"});
    EXPECT_EQ(restarted.status, 0) << restarted.err;
    EXPECT_TRUE(has(restarted.out, "{\"ok\":true,\"started\":\"bootloader\"")) << restarted.out;
    EXPECT_EQ(testsupport::readFile(flashFile("emu-a")), before) << "nothing written";

    ASSERT_EQ(cli({"flash", "-q", CORVANE_DEMO_MTP}).status, 0);
    ASSERT_TRUE(a->awaitExit());
    auto again = plug("emu-a", "SER-A");
    auto yes = cli({"verify", "--json", CORVANE_DEMO_MTP});
    EXPECT_EQ(yes.status, 0) << yes.err;
    EXPECT_TRUE(has(yes.out, "\"holds_image\":true")) << yes.out;

    auto vanishing = plug("emu-s", "SER-S", {"--fast", "--fault", "vanish@3"});
    auto unknown = cli({"verify", "--json", "--serial", "SER-S", CORVANE_DEMO_MTP});
    EXPECT_TRUE(unknown.status == 3 || unknown.status == 7) << "not asked is not a no\n" << unknown.out;
    EXPECT_TRUE(has(unknown.out, "\"holds_image\":null")) << unknown.out;
}

// One file, two hashes, each by one name wherever the tools show it: the
// whole file's (file_sha256, as sha256sum says it) and the image's
// (image_sha256, as info says it); verify's mismatch names the region's.
TEST_F(Station, EachHashHasOneNameWhereverItIsShown) {
    const auto file = testsupport::readFile(CORVANE_DEMO_MTP);
    const auto parsed = isp::mtp::parse(file);
    ASSERT_TRUE(std::holds_alternative<isp::mtp::Image>(parsed));
    const std::string fileSha = isp::hex(isp::sha256(file));
    const std::string imageSha = isp::hex(std::get<isp::mtp::Image>(parsed).sha256);
    const std::string both = "\"file_sha256\":\"" + fileSha + "\",\"image_sha256\":\"" + imageSha + "\"";

    auto a = plug("emu-a", "SER-A");
    auto mismatch = cli({"verify", CORVANE_DEMO_MTP});
    EXPECT_EQ(mismatch.status, 1) << mismatch.err;
    EXPECT_TRUE(has(mismatch.out, "(region SHA-256 on the device ")) << mismatch.out;
    EXPECT_FALSE(has(mismatch.out, "image SHA-256")) << "the region's hash is not the image's: " << mismatch.out;

    const struct {
        const char *what;
        ToolResult r;
    } outputs[] = {
        {"info", testsupport::runTool(CORVANE_MTP_PATH, {"info", "--json", CORVANE_DEMO_MTP})},
        {"verify", cli({"verify", "--json", CORVANE_DEMO_MTP})},
        {"flash", cli({"flash", "--json", CORVANE_DEMO_MTP})},
    };
    for (const auto &o : outputs) EXPECT_TRUE(has(o.r.out, both)) << o.what << ": " << o.r.out;
    const auto records = cli({"records", "--json"});
    EXPECT_TRUE(has(records.out, "\"file_sha256\":\"" + fileSha + "\"")) << records.out;
}

// Which of a station's images a controller of a board gets: its board's
// before one for any board (0), wherever they stand; none for a board
// nothing is for.
TEST(StationImages, AControllerGetsItsBoardsImageElseOneForAnyBoard) {
    using tools::BoardImages;
    const struct {
        const char *why;
        BoardImages images;
        std::uint32_t board;
        std::optional<std::size_t> chosen;
    } cases[] = {
        {"its board's", {{1, 10}, {7, 11}}, 7, 1},
        {"none for it", {{1, 10}, {7, 11}}, 3, std::nullopt},
        {"any board's, for want of its own", {{1, 10}, {0, 11}}, 3, 1},
        {"its own over any board's before it", {{0, 10}, {7, 11}}, 7, 1},
        {"the first of two for any board", {{0, 10}, {0, 11}}, 5, 0},
        {"none at all", {}, 1, std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(tools::imageFor(c.images, c.board), c.chosen) << c.why;
}

}  // namespace
