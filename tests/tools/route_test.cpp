// What one run of corvane-cli writes, and into which controller: the file
// as it was checked is what every controller of the run gets, a controller
// is taken by the serial it was chosen by, and a run ends whole, with its
// document, whatever becomes of its workers.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <dirent.h>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sched.h>
#include <string>
#include <vector>

#include "emulated_controllers.h"
#include "emulator_process.h"
#include "protocol/mtp_file.h"
#include "protocol/sha256.h"
#include "tool_process.h"

namespace {

using testsupport::EmulatorProcess;
using testsupport::ToolProcess;
using Bytes = std::vector<unsigned char>;

class Route : public EmulatedControllers {
protected:
    static std::vector<std::uint8_t> demoImage() {
        return std::get<isp::mtp::Image>(isp::mtp::load(CORVANE_DEMO_MTP)).data;
    }
    // The demo image as a file of this version at bus.file(name); `other`
    // turns every byte of it over, so that the two images differ throughout.
    std::string pack(const std::string &name, isp::mtp::FirmwareVersion version, bool other = false) const {
        auto image = demoImage();
        if (other)
            for (auto &b : image) b = static_cast<std::uint8_t>(~b);
        const auto file = isp::mtp::build2(image, 0, version);
        testsupport::writeFile(bus.file(name), Bytes(file.begin(), file.end()));
        return bus.file(name);
    }
    // A controller whose notes (-v: each host that comes and goes) the test waits for.
    std::unique_ptr<EmulatorProcess> plugNoted(const std::string &name, const std::string &serial) {
        auto emulator = std::make_unique<EmulatorProcess>(
            std::vector<std::string>{"--name", name, "--serial", serial, "--flash", flashFile(name), "--fast", "-v"},
            true);
        EXPECT_TRUE(emulator->plugged()) << name;
        return emulator;
    }
    // The controller at name's place leaves, and one with another serial takes the place.
    std::unique_ptr<EmulatorProcess> swap(std::unique_ptr<EmulatorProcess> &at, const std::string &name,
                                          const std::string &serial) {
        at->unplug();
        return plug(name, serial);
    }
    void forget(const std::vector<std::string> &names) const {
        for (const auto &n : names) std::remove(flashFile(n).c_str());
    }
    // The pid of the one process `parent` started with `word` in its command
    // line. A child whose exec has just let its parent go may not show its
    // new command line yet: looked at again, yielding, until it does.
    static pid_t childWith(pid_t parent, const std::string &word) {
        for (int looks = 0; looks < 20000; ++looks) {
            for (pid_t child : testsupport::childrenOf(parent)) {
                std::ifstream in("/proc/" + std::to_string(child) + "/cmdline");
                const std::string line((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                if (has(line, word)) return child;
            }
            ::sched_yield();
        }
        return -1;
    }
    // Whether every thread of a process is stopped, as /proc shows them
    // (the process counts as stopped once the last one is).
    static bool allStopped(pid_t pid) {
        const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
        DIR *dir = ::opendir(tasks.c_str());
        bool stopped = dir != nullptr;
        while (dirent *e = dir ? ::readdir(dir) : nullptr) {
            if (e->d_name[0] == '.') continue;
            std::ifstream in(tasks + "/" + e->d_name + "/stat");
            std::string line;
            std::getline(in, line);
            const auto close = line.rfind(')');
            stopped = stopped && close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'T';
        }
        if (dir) ::closedir(dir);
        return stopped;
    }
};

// Replaced while the run waits for its controllers, the file is not what
// they get: each holds what was checked, and the document says so by its
// version and the SHA-256 of the image written.
TEST_F(Route, TheFileReplacedWhileItWaitsIsNotWhatIsFlashed) {
    const std::vector<std::string> cases[] = {{"G1"}, {"G1", "G2"}};
    const std::string sha = isp::hex(isp::sha256(demoImage()));
    for (const auto &serials : cases) {
        SCOPED_TRACE(serials.size());
        const std::string file = pack("fw.mtp", {1, 0, 0});
        const std::string later = pack("later.mtp", {2, 0, 0}, true);
        testsupport::BusLooks looks(bus);
        std::vector<std::string> args = {"flash", "--json", "--wait=30"};
        for (const auto &s : serials) args.insert(args.end(), {"-s", s});
        args.push_back(file);
        ToolProcess flashing(CORVANE_CLI_PATH, args);
        ASSERT_TRUE(looks.await()) << "it checked the file and waits";
        ASSERT_EQ(std::rename(later.c_str(), file.c_str()), 0);
        std::vector<std::unique_ptr<EmulatorProcess>> controllers;
        for (const auto &s : serials) controllers.push_back(plug("emu-" + s, s));
        auto r = flashing.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        for (const auto &s : serials) EXPECT_TRUE(holdsDemo("emu-" + s)) << s << " holds what was checked";
        EXPECT_TRUE(has(r.out, "\"file_firmware\":{\"board\":0,\"version\":\"1.0.0\"}")) << r.out;
        EXPECT_TRUE(has(r.out, "\"image_sha256\":\"" + sha + "\"")) << r.out;
        forget({"emu-G1", "emu-G2"});
    }
}

// A controller chosen by its serial, gone, and another in its place before
// the connect (its node or socket taken over): the one there is refused,
// both serials named, and nothing is written into it.
TEST_F(Route, AControllerSwappedInAtItsPlaceIsRefusedNamingBoth) {
    const struct {
        const char *what;
        std::vector<std::string> serials;  // AAA is swapped for BBB
    } cases[] = {{"one", {"AAA"}}, {"a gang", {"AAA", "GGG"}}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto aaa = plugNoted("emu-a", "AAA");
        std::unique_ptr<EmulatorProcess> other;
        if (c.serials.size() > 1) other = plug("emu-g", "GGG");
        std::vector<std::string> args = {"flash"};
        for (const auto &s : c.serials) args.insert(args.end(), {"-s", s});
        args.push_back(CORVANE_DEMO_MTP);
        testsupport::Streams stalled;
        stalled.stderrStalled = true;  // its "flashing AAA" waits there, after the choice, before the connect
        ToolProcess flashing(CORVANE_CLI_PATH, args, stalled);
        ASSERT_TRUE(aaa->awaitLine("host left")) << "the list asked it: it is chosen";
        auto bbb = swap(aaa, "emu-a", "BBB");
        auto r = flashing.finish();
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_TRUE(has(r.err, "connect failed: ")) << r.err;
        EXPECT_TRUE(has(r.err, "AAA") && has(r.err, "BBB")) << r.err;
        EXPECT_FALSE(holdsDemo("emu-a")) << "BBB was written";
        if (other) EXPECT_TRUE(holdsDemo("emu-g"));
        else EXPECT_FALSE(has(r.out, "flashed")) << r.out;
        forget({"emu-a", "emu-g"});
    }
}

// The station: the controller it took leaves, another comes to its place
// before its worker connects; the worker fails to connect under the serial
// taken, never flashing BBB as AAA. (The station meets BBB as a controller
// of its own too, whose worker may come first and hold the place: then AAA's
// is refused as in use; or AAA's look may come before BBB is listed: no
// controller there.)
TEST_F(Route, TheStationRefusesAControllerSwappedInBeforeItsWorkerConnects) {
    ToolProcess station(CORVANE_CLI_PATH, {"flash", "--each", "-v", "--json", CORVANE_DEMO_MTP});
    ASSERT_TRUE(station.awaitOutput("SIGHUP stops\n"));  // its first line whole: nothing of it left to write
    station.stallStderr();                               // its "flashing AAA" waits there, before the worker starts
    auto aaa = plugNoted("emu-a", "AAA");
    const std::string held = station.awaitStderrHeld();
    ASSERT_TRUE(has(held, "flashing AAA at ")) << "it took AAA, and says so; held instead: " << held;
    auto bbb = swap(aaa, "emu-a", "BBB");
    const bool resulted = station.awaitOutput("\"serial\":\"AAA\",\"result\"");
    station.signal(SIGTERM);
    auto r = station.finish();
    ASSERT_TRUE(resulted) << "no result for AAA:\n" << r.out << r.err;
    EXPECT_EQ(r.status, 3) << r.err;
    const auto at = r.out.find("\"serial\":\"AAA\"");
    ASSERT_NE(at, std::string::npos) << r.out;
    const std::string line = r.out.substr(at, r.out.find('\n', at) - at);
    EXPECT_TRUE(has(line, "\"result\":\"failed\"") && has(line, "\"stage\":\"connect\"")) << line;
    // Whichever way it is refused, AAA's worker never takes BBB: BBB named
    // as the serial it met, the place in use by BBB's own worker, or (its
    // look coming while BBB's socket was not yet listed) no controller there.
    if (has(line, "\"reason\":\"wrong-serial\"")) EXPECT_TRUE(has(line, "BBB")) << line;
    else EXPECT_TRUE(has(line, "\"reason\":\"in-use\"") || has(line, "\"reason\":\"no-device\"")) << line;
}

// The worker mode, run with serial AAA, meets BBB at the place: refused,
// its events under AAA, BBB untouched.
TEST_F(Route, TheWorkerModeRefusesAnotherSerialAtThePlace) {
    auto bbb = plug("emu-a", "BBB");
    ToolProcess worker("/bin/sh", {"-c", "exec \"$0\" --worker=flash \"$PPID\" \"$1\" \"$2\" 3<\"$3\"",
                                   CORVANE_CLI_PATH, socket("emu-a"), "AAA", CORVANE_DEMO_MTP});
    auto r = worker.finish();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(untimed(r.out), "{\"event\":\"result\",\"where\":\"" + socket("emu-a") +
                                        "\",\"serial\":\"AAA\",\"ok\":false,\"status\":3,\"stage\":\"connect\""))
        << r.out;
    EXPECT_TRUE(has(r.out, "BBB")) << r.out;
    EXPECT_FALSE(holdsDemo("emu-a"));
}

// The station's watch ends under it (killed; out of descriptors ends it
// the same way): it stops, and its summary is no success.
TEST_F(Route, TheStationsSummaryAfterItsWatchEndedIsNoSuccess) {
    ToolProcess station(CORVANE_CLI_PATH, {"flash", "--each", "-v", "--json", CORVANE_DEMO_MTP});
    ASSERT_TRUE(station.awaitOutput("into each controller that comes"));
    const pid_t watch = childWith(station.pid(), "--worker=watch");
    ASSERT_GT(watch, 0);
    ::kill(watch, SIGKILL);
    auto r = station.finish();
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_TRUE(has(r.err, "the watch for controllers ended")) << r.err;
    EXPECT_TRUE(has(r.out, "{\"ok\":false,\"status\":3,")) << r.out;
}

// Serials of 100 bytes, past the 63 a list entry holds, are whole in the
// gang's final document as in its events.
TEST_F(Route, ALongSerialIsWholeInTheGangsDocument) {
    const std::string first(100, 'A'), second = std::string(99, 'A') + "B";
    auto a = plug("emu-1", first);
    auto b = plug("emu-2", second);
    auto r = cli({"flash", "--all", "--events", CORVANE_DEMO_MTP});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string document = r.out.substr(r.out.rfind("{\"ok\""));
    for (const auto &serial : {first, second}) {
        EXPECT_TRUE(has(document, "\"serial\":\"" + serial + "\"")) << document;
        EXPECT_TRUE(has(untimed(r.out), "{\"event\":\"result\",\"where\":\"")) << r.out;
    }
}

// Nothing stopped holds a gang past two SIGTERMs: a worker stopped
// (SIGSTOP) mid-flash, with --isolate, or a controller that stops
// answering while the gang's flashes are threads of the tool. The first
// SIGTERM aborts the other, the second ends the run, and the stopped one's
// result says how it ended.
TEST_F(Route, NothingStoppedHoldsTheGangPastTwoSignals) {
    const struct {
        const char *what;
        bool isolate;      // worker processes; else threads, and the emulator is stopped
        const char *says;  // in the stopped one's result
    } cases[] = {
        {"a stopped worker", true, "stopped"},
        {"a silent controller", false, "interrupted"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        auto a = plug("emu-0", "SER-0", {});  // at a real controller's pace: both under way
        auto b = plug("emu-1", "SER-1", {});
        std::vector<std::string> args = {"flash", "--all", "--events", CORVANE_DEMO_MTP};
        if (c.isolate) args.insert(args.begin() + 2, "--isolate");
        ToolProcess flashing(CORVANE_CLI_PATH, args);
        ASSERT_TRUE(flashing.awaitOutput("\"serial\":\"SER-0\",\"stage\":\"program\"}"));
        const auto workers = testsupport::childrenOf(flashing.pid());
        ASSERT_EQ(workers.size(), c.isolate ? 2u : 0u);
        // The first worker started is SER-0's.
        const pid_t stopped = c.isolate ? std::min(workers[0], workers[1]) : a->pid();
        ::kill(stopped, SIGSTOP);
        for (int spins = 0; !allStopped(stopped) && spins < 1000000; ++spins) ::sched_yield();
        ASSERT_TRUE(allStopped(stopped));
        flashing.signal(SIGTERM);
        ASSERT_TRUE(flashing.awaitOutput("\"serial\":\"SER-1\",\"ok\":false")) << "the other aborted";
        flashing.signal(SIGTERM);
        auto r = flashing.finish(30000);
        ::kill(stopped, c.isolate ? SIGKILL : SIGCONT);  // nothing stopped stays behind
        EXPECT_FALSE(r.hung) << r.err;
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
        const std::string out = untimed(r.out);
        const auto at = out.find("{\"event\":\"result\",\"where\":\"" + socket("emu-0"));
        ASSERT_NE(at, std::string::npos) << r.out;
        const std::string result = out.substr(at, out.find('\n', at) - at);
        EXPECT_TRUE(has(result, "\"ok\":false") && has(result, c.says)) << result;
        a.reset();
        b.reset();
        forget({"emu-0", "emu-1"});
    }
}

}  // namespace
