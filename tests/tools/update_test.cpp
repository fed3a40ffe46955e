// corvane-cli update and feed against emulated controllers and a feed made
// by corvane-mtp feed, served by a real HTTPS host of the test's own or
// read from its folder: each controller gets the newest firmware for its
// board, one that holds it is left as it is, and a feed that fails a check
// flashes nothing.
#include <filesystem>
#include <gtest/gtest.h>

#include "../feed/https_host.h"
#include "../feed/test_feed.h"
#include "emulated_controllers.h"
#include "protocol/mtp_file.h"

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
    // corvane-cli with the feed's options, and a state folder of the test's.
    testsupport::ToolResult withFeed(const std::string &url, std::vector<std::string> args,
                                     const std::string &ca = "") {
        args.insert(args.end(),
                    {"--feed", url, "--feed-root", feed_ + "/metadata/1.root.json", "--feed-state", bus.file("state")});
        if (!ca.empty()) args.insert(args.end(), {"--feed-ca", ca});
        return cli(args);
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
    for (const Case &c : {Case{"pad-1.2.0.mtp", "pad-1.2.0.mtp: header: its header is for board 7, the feed says board 8"},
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
