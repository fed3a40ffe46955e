// corvane-cli update and feed against emulated controllers and a feed made
// by corvane-mtp feed, served by a real HTTPS host of the test's own or
// read from its folder: each controller gets the newest firmware for its
// board, one that holds it is left as it is, and a feed that fails a check
// flashes nothing. The station following the feed takes each release as
// it is published, and keeps the last trusted one while the host is gone.
#include <csignal>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sstream>
#include <tuple>

#include "../feed/https_host.h"
#include "../feed/test_feed.h"
#include "emulated_controllers.h"
#include "protocol/mtp_file.h"
#include "tool_process.h"

namespace {

namespace fs = std::filesystem;

class FeedUpdate : public EmulatedControllers {
protected:
    void SetUp() override {
        feed_ = bus.file("feed");
        for (const char *role : {"root", "timestamp", "snapshot", "targets"})
            ASSERT_EQ(mtp({"keygen", bus.file(role), "--no-passphrase", "-q"}).status, 0);
        ASSERT_EQ(mtp({"feed", "create", feed_, "-q", "--root-key", key("root"), "--targets-key", key("targets"),
                       "--snapshot-key", key("snapshot"), "--timestamp-key", key("timestamp")})
                      .status,
                  0);
        // Board 2's newest is 1.3.0; board 5's firmware is newer still, and
        // must never reach a controller of board 2.
        publish({pack("pad-1.2.5.mtp", {1, 2, 5}, 2), pack("pad-1.3.0.mtp", {1, 3, 0}, 2),
                 pack("other-9.0.0.mtp", {9, 0, 0}, 5)});
    }

    static testsupport::ToolResult mtp(std::vector<std::string> args) {
        return testsupport::runTool(CORVANE_MTP_PATH, std::move(args));
    }
    std::string key(const char *role) const { return bus.file(std::string(role) + ".key"); }
    std::string pack(const std::string &name, isp::FirmwareVersion version, std::uint16_t board) {
        const auto image = std::get<isp::mtp::Image>(isp::mtp::load(CORVANE_DEMO_MTP)).data;
        const auto file = isp::mtp::build2(image, 0, version, board);
        fs::create_directories(bus.file("files"));
        const std::string path = bus.file("files/" + name);
        feedtest::writeFile(path, std::string(file.begin(), file.end()));
        return path;
    }
    void publish(std::vector<std::string> files) {
        std::vector<std::string> args = {"feed",
                                         "add",
                                         feed_,
                                         "-q",
                                         "--targets-key",
                                         key("targets"),
                                         "--snapshot-key",
                                         key("snapshot"),
                                         "--timestamp-key",
                                         key("timestamp")};
        args.insert(args.end(), files.begin(), files.end());
        ASSERT_EQ(mtp(args).status, 0);
    }
    // corvane-cli's arguments with the feed's options, and a state folder of the test's.
    std::vector<std::string> feedArgs(const std::string &url, std::vector<std::string> args,
                                      const std::string &ca = "") const {
        args.insert(args.end(),
                    {"--feed", url, "--feed-root", feed_ + "/metadata/1.root.json", "--feed-state", bus.file("state")});
        if (!ca.empty()) args.insert(args.end(), {"--feed-ca", ca});
        return args;
    }
    testsupport::ToolResult withFeed(const std::string &url, std::vector<std::string> args,
                                     const std::string &ca = "") {
        return cli(feedArgs(url, std::move(args), ca));
    }
    std::unique_ptr<testsupport::EmulatorProcess> holding(const std::string &name, std::uint16_t board,
                                                          const char *version) {
        return plug(name, "SER-" + name, {"--fast", "--board", std::to_string(board), "--app-version", version});
    }

    std::string feed_;
};

TEST_F(FeedUpdate, GivesTheNewestForTheBoardOnceOverHttps) {
    feedtest::HttpsHost host(bus.root());
    ASSERT_TRUE(host.running());
    const std::string url = host.url() + "/feed";
    auto pad = holding("pad", 2, "1.2.0");
    auto offered = withFeed(url, {"feed", "--json"}, host.caFile());
    ASSERT_EQ(offered.status, 0) << offered.err;
    EXPECT_TRUE(has(offered.out, R"("board":2,"firmware":[{"target":"pad-1.3.0.mtp","version":"1.3.0")"))
        << offered.out;

    auto updated = withFeed(url, {"update"}, host.caFile());
    ASSERT_EQ(updated.status, 0) << updated.err;
    EXPECT_TRUE(has(updated.out, "flashed pad-1.3.0.mtp")) << updated.out;
    ASSERT_TRUE(pad->awaitExit());

    // Back in its bootloader it says it holds 1.3.0: nothing newer for it.
    pad = plug("pad", "SER-pad", {"--fast", "--board", "2"});
    const auto before = testsupport::applicationRegion(flashFile("pad"));
    auto again = withFeed(url, {"update"}, host.caFile());
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_TRUE(has(again.out, "already up to date (version 1.3.0, board 2)")) << again.out;
    EXPECT_EQ(testsupport::applicationRegion(flashFile("pad")), before);
}

TEST_F(FeedUpdate, FlashesNothingWhereTheFeedHasNothingRightToGive) {
    const std::string url = "file://" + feed_;
    const auto pad = holding("pad", 7, "1.0.0");
    const auto before = testsupport::applicationRegion(flashFile("pad"));
    auto none = withFeed(url, {"update"});
    EXPECT_NE(none.status, 0);
    EXPECT_TRUE(has(none.err, "offers no firmware for board 7")) << none.err;

    // The feed's file for board 2 swapped for another: its hash is not the
    // one the targets role lists, and nothing is flashed.
    const auto other = holding("other", 2, "1.0.0");
    const auto otherBefore = testsupport::applicationRegion(flashFile("other"));
    for (const auto &entry : fs::directory_iterator(feed_ + "/targets"))
        if (entry.path().string().ends_with(".pad-1.3.0.mtp"))
            fs::copy_file(bus.file("files/pad-1.2.5.mtp"), entry.path(), fs::copy_options::overwrite_existing);
    auto refused = withFeed(url, {"update", "--serial", "SER-other"});
    EXPECT_NE(refused.status, 0);
    EXPECT_TRUE(has(refused.err, "pad-1.3.0.mtp: hashes:")) << refused.err;
    EXPECT_EQ(testsupport::applicationRegion(flashFile("other")), otherBefore);
    EXPECT_EQ(testsupport::applicationRegion(flashFile("pad")), before);
}

TEST_F(FeedUpdate, FetchesNamedTargetsCheckedIntoAFolder) {
    const std::string url = "file://" + feed_;
    const std::string to = bus.file("fetched");
    fs::create_directories(to);
    auto got = withFeed(url, {"feed", "fetch", "pad-1.2.5.mtp", "--to", to});
    ASSERT_EQ(got.status, 0) << got.err;
    EXPECT_EQ(feedtest::readFile(to + "/pad-1.2.5.mtp"), feedtest::readFile(bus.file("files/pad-1.2.5.mtp")));
    auto unknown = withFeed(url, {"feed", "fetch", "pad-0.0.1.mtp", "--to", to});
    EXPECT_EQ(unknown.status, 1);
    EXPECT_TRUE(has(unknown.err, "pad-0.0.1.mtp: not a target of the feed")) << unknown.err;
}

// The station's line for the controller at socket(name), split at its tabs.
std::vector<std::string> stationLine(const std::string &out, const std::string &where) {
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        std::istringstream in(line);
        for (std::string f; std::getline(in, f, '\t');) fields.push_back(f);
        if (fields.size() > 2 && fields[1] == where) return fields;
    }
    return {};
}

// The station on the feed over HTTPS, refreshed before every controller:
// the newest at the start is taken over the file it was given; a release
// published mid-run reaches the controllers that come after the refresh
// that found it (the one under way keeps what it was given); the host gone,
// it keeps the last trusted release and says so once. Each line and record
// names the feed's target and the targets role's version.
TEST_F(FeedUpdate, TheStationTakesEachReleaseAsItIsPublished) {
    std::optional<feedtest::HttpsHost> host(std::in_place, bus.root());
    ASSERT_TRUE(host->running());
    testsupport::ToolProcess station(
        CORVANE_CLI_PATH,
        feedArgs(host->url() + "/feed", {"flash", "--each", "--feed-refresh", "0", bus.file("files/pad-1.2.5.mtp")},
                 host->caFile()));
    ASSERT_TRUE(station.awaitOutput("took pad-1.3.0.mtp from " + host->url() + "/feed"));

    auto a = holding("a", 2, "1.0.0");
    ASSERT_TRUE(station.awaitOutputCount("\tflashed\t", 1));
    publish({pack("pad-1.4.0.mtp", {1, 4, 0}, 2)});
    auto b = holding("b", 2, "1.0.0");  // its refresh finds 1.4.0, for those after it
    ASSERT_TRUE(station.awaitOutput("took pad-1.4.0.mtp"));
    ASSERT_TRUE(station.awaitOutputCount("\tflashed\t", 2));
    auto c = holding("c", 2, "1.0.0");
    ASSERT_TRUE(station.awaitOutputCount("\tflashed\t", 3));

    host.reset();
    auto d = holding("d", 2, "1.0.0");
    ASSERT_TRUE(station.awaitOutput("keeping pad-1.4.0.mtp (the last trusted release)"));
    ASSERT_TRUE(station.awaitOutputCount("\tflashed\t", 4));
    auto e = holding("e", 2, "1.0.0");
    ASSERT_TRUE(station.awaitOutputCount("\tflashed\t", 5));
    station.signal(SIGTERM);
    const auto r = station.finish();
    EXPECT_EQ(r.status, 0) << r.err;

    const struct {
        const char *name, *version, *target;
    } cases[] = {
        {"a", "1.3.0", "pad-1.3.0.mtp"}, {"b", "1.3.0", "pad-1.3.0.mtp"}, {"c", "1.4.0", "pad-1.4.0.mtp"},
        {"d", "1.4.0", "pad-1.4.0.mtp"}, {"e", "1.4.0", "pad-1.4.0.mtp"},
    };
    for (const auto &k : cases) {
        const auto line = stationLine(r.out, socket(k.name));
        ASSERT_EQ(line.size(), 11u) << k.name << "\n" << r.out;
        EXPECT_EQ(line[3], "flashed") << k.name;
        EXPECT_EQ(line[6], k.version) << k.name;
        EXPECT_EQ(line[9], k.target) << k.name;
    }
    EXPECT_LT(std::stoi(stationLine(r.out, socket("a"))[10]), std::stoi(stationLine(r.out, socket("c"))[10]))
        << "the targets role's version moved on with the release";
    std::size_t said = 0;
    for (auto at = r.err.find("keeping pad-1.4.0.mtp"); at != std::string::npos;
         at = r.err.find("keeping pad-1.4.0.mtp", at + 1))
        ++said;
    EXPECT_EQ(said, 1u) << r.err;

    const auto records = cli({"records", "--json"});
    EXPECT_TRUE(has(records.out, "\"feed_target\":\"pad-1.4.0.mtp\",\"feed_targets_version\":" +
                                     stationLine(r.out, socket("c"))[10]))
        << records.out;
}

// A station on a feed for several boards, given no file: each controller
// gets the newest release for its own board, whichever comes first; one of
// a board the feed has nothing for is refused before anything is erased,
// the reason naming its board. The line names the target flashed.
TEST_F(FeedUpdate, TheStationGivesEachControllerTheNewestForItsBoard) {
    publish({pack("one-1.1.0.mtp", {1, 1, 0}, 1), pack("seven-7.0.0.mtp", {7, 0, 0}, 7),
             pack("seven-7.1.0.mtp", {7, 1, 0}, 7)});
    feedtest::HttpsHost host(bus.root());
    ASSERT_TRUE(host.running());
    const std::string url = host.url() + "/feed";
    testsupport::ToolProcess station(CORVANE_CLI_PATH,
                                     feedArgs(url, {"flash", "--each", "--feed-refresh", "0"}, host.caFile()));
    ASSERT_TRUE(station.awaitOutput("took seven-7.1.0.mtp"));
    ASSERT_TRUE(station.awaitOutput("took one-1.1.0.mtp"));

    auto seven = holding("seven", 7, "1.0.0");
    ASSERT_TRUE(station.awaitOutputCount("\tflashed\t", 1));
    auto one = holding("one", 1, "1.0.0");
    ASSERT_TRUE(station.awaitOutputCount("\tflashed\t", 2));
    auto three = holding("three", 3, "1.0.0");
    const auto threeBefore = testsupport::applicationRegion(flashFile("three"));
    ASSERT_TRUE(station.awaitOutput("\tfailed\t"));
    station.signal(SIGTERM);
    const auto r = station.finish();
    EXPECT_NE(r.status, 0) << r.err;

    const struct {
        const char *name, *result, *version, *target;
    } cases[] = {
        {"seven", "flashed", "7.1.0", "seven-7.1.0.mtp"},
        {"one", "flashed", "1.1.0", "one-1.1.0.mtp"},
    };
    for (const auto &k : cases) {
        const auto line = stationLine(r.out, socket(k.name));
        ASSERT_EQ(line.size(), 11u) << k.name << "\n" << r.out;
        EXPECT_EQ(line[3], k.result) << k.name;
        EXPECT_EQ(line[6], k.version) << k.name;
        EXPECT_EQ(line[9], k.target) << k.name;
    }
    const auto refused = stationLine(r.out, socket("three"));
    ASSERT_EQ(refused.size(), 11u) << r.out;
    EXPECT_EQ(refused[3], "failed");
    EXPECT_TRUE(has(refused[5], "check: the controller is of board 3")) << refused[5];
    EXPECT_TRUE(has(refused[5], "nothing was erased or written")) << refused[5];
    EXPECT_EQ(testsupport::applicationRegion(flashFile("three")), threeBefore);

    // What each controller holds now, as it says once back in its bootloader.
    ASSERT_TRUE(seven->awaitExit());
    ASSERT_TRUE(one->awaitExit());
    seven.reset();
    one.reset();
    for (const auto &[name, board, says] :
         {std::tuple{"seven", "7", "version 7.1.0, board 7"}, std::tuple{"one", "1", "version 1.1.0, board 1"}}) {
        auto back = plug(name, std::string("SER-") + name, {"--fast", "--board", board});
        auto again = withFeed(url, {"update", "--serial", std::string("SER-") + name}, host.caFile());
        EXPECT_TRUE(has(again.out, std::string("already up to date (") + says + ")")) << name << "\n" << again.out;
    }
}

// Where no --feed is given, the machine's settings name the feed: its own
// feed.conf first, else the one feed a vendor's package installed; a
// wrong line or two vendors' feeds are refused, naming the file.
TEST_F(FeedUpdate, TheMachinesSettingsNameTheFeedWhereNoOptionDoes) {
    const std::string etc = bus.file("etc"), vendors = bus.file("vendors");
    fs::create_directories(etc);
    fs::create_directories(vendors);
    ::setenv("CORVANE_SETTINGS_DIR", etc.c_str(), 1);
    ::setenv("CORVANE_FEEDS_DIR", vendors.c_str(), 1);
    const std::string feed = "url=file://" + feed_ + "\n";
    const struct {
        const char *why;
        std::string own, vendorA, vendorB;  // "": no such file
        const char *said;                   // "": the feed is shown
    } cases[] = {
        {"none set up", "", "", "", "give --feed URL"},
        {"the machine's own, its root beside it", "# the line's feed\n" + feed + "root=../feed/metadata/1.root.json\n",
         "", "", ""},
        {"a line of another key", feed + "feed=x\n", "", "", "feed.conf:2: unknown key feed"},
        {"one vendor's", "", feed + "root=" + feed_ + "/metadata/1.root.json\n", "", ""},
        {"two vendors'", "", feed, feed, "2 feeds (a.conf, b.conf...)"},
        {"the machine's own over two vendors'", feed, feed, feed, ""},
    };
    for (const auto &c : cases) {
        fs::remove_all(bus.file("state"));
        for (const auto &[text, path] :
             {std::pair{c.own, etc + "/feed.conf"}, std::pair{c.vendorA, vendors + "/a.conf"},
              std::pair{c.vendorB, vendors + "/b.conf"}}) {
            fs::remove(path);
            if (!text.empty()) feedtest::writeFile(path, text);
        }
        // The root comes from the settings or, where they name none, from the option.
        std::vector<std::string> args = {"feed", "--json", "--feed-state", bus.file("state")};
        if (c.own.find("root=") == std::string::npos && c.vendorA.find("root=") == std::string::npos)
            args.insert(args.end(), {"--feed-root", feed_ + "/metadata/1.root.json"});
        const auto r = cli(args);
        if (!*c.said) {
            EXPECT_EQ(r.status, 0) << c.why << "\n" << r.err;
            EXPECT_TRUE(has(r.out, "pad-1.3.0.mtp")) << c.why << "\n" << r.out;
        } else {
            EXPECT_NE(r.status, 0) << c.why;
            EXPECT_TRUE(has(r.err + r.out, c.said)) << c.why << "\n" << r.err << r.out;
        }
    }

    // A station given no file follows the machine's feed, each board it
    // offers: this one offers two.
    feedtest::writeFile(etc + "/feed.conf", feed + "root=" + feed_ + "/metadata/1.root.json\n");
    testsupport::ToolProcess station(CORVANE_CLI_PATH, {"flash", "--each", "--feed-state", bus.file("state")});
    EXPECT_TRUE(station.awaitOutput("took pad-1.3.0.mtp"));
    EXPECT_TRUE(station.awaitOutput("took other-9.0.0.mtp"));
    EXPECT_TRUE(station.awaitOutput("SIGINT, SIGTERM or SIGHUP stops"));  // its signals caught
    station.signal(SIGTERM);
    const auto stopped = station.finish();
    EXPECT_EQ(stopped.status, 0) << stopped.err;
    ::unsetenv("CORVANE_SETTINGS_DIR");
    ::unsetenv("CORVANE_FEEDS_DIR");
}

// corvane-cli reads a fetched firmware's header through the library, as
// the flash will: a target whose header is not the board or version the
// feed lists, or that is no .mtp file at all, is refused and not written.
TEST_F(FeedUpdate, RefusesATargetWhoseHeaderTheLibraryReadsOtherwise) {
    feedtest::TestFeed listed(bus.file("listed"));
    const auto pad = listed.addFirmware("pad-1.2.0.mtp", 7, {1, 2, 0});
    listed.listTarget("pad-1.2.0.mtp", isp::feed::firmwareEntry(pad, 8, {1, 2, 0}));
    const auto older = listed.addFirmware("pad-1.1.0.mtp", 7, {1, 1, 0});
    listed.listTarget("pad-1.1.0.mtp", isp::feed::firmwareEntry(older, 7, {1, 1, 1}));
    const std::vector<std::uint8_t> junk(300, 'x');
    const isp::feed::Json entry = isp::feed::firmwareEntry(junk, 7, {1, 0, 0});
    feedtest::writeFile(listed.folder() + "/targets/" + isp::feed::hashedName("junk.mtp", entry["hashes"]["sha256"]),
                        std::string(junk.begin(), junk.end()));
    listed.listTarget("junk.mtp", entry);
    listed.release();
    const std::string to = bus.file("fetched");
    fs::create_directories(to);
    struct Case {
        const char *name, *says;
    };
    for (const Case &c :
         {Case{"pad-1.2.0.mtp", "pad-1.2.0.mtp: header: its header is for board 7, the feed says board 8"},
          Case{"pad-1.1.0.mtp", "pad-1.1.0.mtp: header: its header names version 1.1.0, the feed says 1.1.1"},
          Case{"junk.mtp", "junk.mtp: header: not a firmware file: the file: "}}) {
        SCOPED_TRACE(c.name);
        auto got = cli({"feed", "fetch", c.name, "--to", to, "--feed", "file://" + listed.folder(), "--feed-root",
                        listed.metadata("1.root.json"), "--feed-state", bus.file("state")});
        EXPECT_EQ(got.status, 1);
        EXPECT_TRUE(has(got.err, c.says)) << got.err;
        EXPECT_FALSE(fs::exists(to + "/" + c.name));
    }
}

}  // namespace
