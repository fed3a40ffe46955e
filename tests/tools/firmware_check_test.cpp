// What corvane-cli checks of a firmware against an emulated controller of
// protocol 2 before anything is erased, what such a controller keeps across
// a restart, and a controller of protocol 1 beside it.
#include <gtest/gtest.h>

#include <csignal>

#include "crc_forge.h"
#include "emulated_controllers.h"
#include "emulator/app_record.h"
#include "protocol/crc32.h"
#include "protocol/mtp_file.h"
#include "tool_process.h"

namespace {

using Bytes = std::vector<unsigned char>;

// Writes firmware files into the test's own bus folder and brings controllers into a known state.
// The commands here that name no controller rely on a single one being plugged in, so a test
// unplugs one, or waits for its exit, before it plugs the next.
class FirmwareChecks : public EmulatedControllers {
protected:
    // The demo image as a format 2 file of this version and board.
    std::string pack(const std::string &name, isp::mtp::FirmwareVersion version, std::uint16_t board) {
        // The image and load address 0 are the same for every file packed here, so two of them
        // differ in version and board alone and holdsDemo fits whichever was flashed.
        return write(name, isp::mtp::build2(demoImage(), 0, version, board));
    }
    std::string write(const std::string &name, const std::vector<std::uint8_t> &file) {
        const std::string path = bus.file(name);
        testsupport::writeFile(path, Bytes(file.begin(), file.end()));
        return path;
    }
    // If the demo file does not load, the variant holds no Image and std::get throws, which fails
    // the calling test.
    static std::vector<std::uint8_t> demoImage() {
        return std::get<isp::mtp::Image>(isp::mtp::load(CORVANE_DEMO_MTP)).data;
    }
    // A controller of board 2 that holds the demo image, verified, as 1.2.0.
    std::unique_ptr<testsupport::EmulatorProcess> holding120(const std::string &name) {
        // A flash that succeeds starts the application and the emulator exits, so the first
        // process has to be gone before the second opens the same flash file.
        auto first = plug(name, "SER-" + name, {"--fast", "--board", "2"});
        EXPECT_EQ(cli({"flash", pack("v120.mtp", {1, 2, 0}, 2)}).status, 0);
        EXPECT_TRUE(first->awaitExit());
        // The same name gives the same flash file. No --app-version is passed, so the 1.2.0 this
        // controller reports comes from what the first one left in its flash.
        return plug(name, "SER-" + name, {"--fast", "--board", "2"});
    }
};

// Runs each file first with --dry-run and then for real against a controller holding 1.2.0 on
// board 2, and expects the same exit status from both.
TEST_F(FirmwareChecks, AnotherBoardOrAnOlderVersionIsRefusedBeforeAnythingIsErased) {
    struct Case {
        const char *name;
        isp::mtp::FirmwareVersion version;
        std::uint16_t board;
        bool allowOlder;
        int status;
        const char *reason;
    };
    // The version is compared from its first number on: 1.1.9 is older than 1.2.0 although its
    // last number is higher. Being allowed an older version does not lift the board check, the
    // same version may be flashed again, and board 0 in a file fits the controller's board 2.
    const Case cases[] = {
        {"another-board", {1, 3, 0}, 3, false, 10, "wrong-board"},
        {"another-board-allowed-older", {1, 1, 0}, 3, true, 10, "wrong-board"},
        {"older", {1, 1, 9}, 2, false, 10, "older-firmware"},
        {"older-allowed", {1, 1, 9}, 2, true, 0, nullptr},
        {"same-version", {1, 2, 0}, 2, false, 0, nullptr},
        {"newer-any-board", {2, 0, 0}, 0, false, 0, nullptr},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        auto emulator = holding120(c.name);
        const std::string file = pack(std::string(c.name) + ".mtp", c.version, c.board);
        // Read after holding120 has flashed 1.2.0, so the comparison below covers the dry run and
        // the refused flash together.
        const Bytes before = testsupport::readFile(flashFile(c.name));

        std::vector<std::string> dry = {"flash", "--dry-run", "--json", file};
        if (c.allowOlder) dry.insert(dry.begin() + 1, "--allow-older");
        const auto checked = cli(dry);
        EXPECT_EQ(checked.status, c.status) << checked.out;
        if (c.reason) {
            EXPECT_TRUE(has(checked.out, std::string("\"reason\":\"") + c.reason + "\"")) << checked.out;
        }
        EXPECT_TRUE(has(checked.out, "\"controller_firmware\":{\"board\":2,\"version\":\"1.2.0\"}")) << checked.out;

        std::vector<std::string> args = {"flash", "--json", file};
        if (c.allowOlder) args.insert(args.begin() + 1, "--allow-older");
        const auto r = cli(args);
        EXPECT_EQ(r.status, c.status) << r.out;
        if (c.reason) {
            EXPECT_TRUE(has(r.out, std::string("\"stage\":\"check\",\"reason\":\"") + c.reason + "\"")) << r.out;
            EXPECT_EQ(testsupport::readFile(flashFile(c.name)), before) << "the controller's flash changed";
            // A refused controller is still running in its bootloader. Left plugged in, it would
            // be a second one on the bus in the next case.
            emulator->unplug();
        } else {
            EXPECT_TRUE(emulator->awaitExit()) << "the flash went through and started the application";
            EXPECT_TRUE(holdsDemo(c.name));
        }
    }
}

// The controller was restarted by holding120, so its answers rest on the flash file. The text and
// JSON forms of info, the list and the start command must agree that the application is verified.
TEST_F(FirmwareChecks, AfterARestartTheControllerNamesAndStartsTheApplicationItVerified) {
    auto emulator = holding120("emu-1");
    const auto text = cli({"info"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_TRUE(has(text.out, "verified application: yes\n  board 2, application version 1.2.0\n")) << text.out;
    const auto json = cli({"info", "--json"});
    EXPECT_TRUE(has(json.out, "\"application_verified\":true")) << json.out;
    EXPECT_TRUE(has(json.out, "\"firmware\":{\"board\":2,\"version\":\"1.2.0\"}")) << json.out;
    EXPECT_TRUE(has(cli({"list"}).out, "verified application yes"));

    const auto started = cli({"start"});
    EXPECT_EQ(started.status, 0) << started.err;
    EXPECT_TRUE(emulator->awaitExit()) << "the controller left its bootloader";
}

// Here the board and version come from the emulator's options, with no flash run beforehand. The
// version 2.9.9 is older than 3.0.0 because the first number decides, whatever follows it.
TEST_F(FirmwareChecks, AnEmulatorToldWhatItHoldsSaysSoAndRefusesOlder) {
    auto emulator = plug("emu-1", "SER", {"--fast", "--board", "4", "--app-version", "3.0.0"});
    EXPECT_TRUE(has(cli({"info"}).out, "verified application: yes\n  board 4, application version 3.0.0\n"));
    const Bytes before = testsupport::readFile(flashFile("emu-1"));
    const auto r = cli({"flash", pack("v299.mtp", {2, 9, 9}, 4)});
    EXPECT_EQ(r.status, 10);
    EXPECT_TRUE(has(r.err, "file: version 2.9.9, board 4; controller: version 3.0.0, board 4")) << r.err;
    EXPECT_TRUE(has(r.err, "check failed: the file's version 2.9.9 is older than the 3.0.0 this controller holds"))
        << r.err;
    EXPECT_TRUE(has(r.err, ": nothing was erased or written; --allow-older flashes it all the same\n")) << r.err;
    EXPECT_EQ(testsupport::readFile(flashFile("emu-1")), before);
    EXPECT_EQ(cli({"start"}).status, 0) << "the flash it holds is its verified application";
}

// The power goes at each write of the record's pages while a second
// version is flashed over 1.2.0; a controller restarted on that flash says
// it holds a version only when its flash hashes as the record says.
TEST_F(FirmwareChecks, APowerCutDuringTheRecordsUpdateLeavesARecordTheFlashHolds) {
    for (const char *cut : {"record-cut@1", "record-cut@2", "record-cut@3"}) {
        SCOPED_TRACE(cut);
        // Index 11 is the digit after "record-cut@", so the rounds use emu-1, emu-2 and emu-3,
        // each with a fresh flash file that no earlier cut has touched.
        const std::string name = std::string("emu-") + cut[11];
        auto emulator = holding120(name);
        emulator->unplug();
        auto faulty = plug(name, "SER-" + name, {"--fast", "--board", "2", "--fault", cut});
        EXPECT_NE(cli({"flash", pack("v130.mtp", {1, 3, 0}, 2)}).status, 0);
        EXPECT_TRUE(faulty->awaitExit()) << "the power went";

        {
            // Opened once the faulty emulator has exited, and closed by this block before the next
            // one is plugged onto the same file. Finding no record is accepted; a record that is
            // found must match the hash of the length it names.
            emu::FlashMemory flash(flashFile(name));
            const auto record = emu::readRecord(flash);
            if (record) {
                EXPECT_EQ(record->record.sha256, emu::hashRegion(flash, record->record.length));
            }
        }
        auto after = plug(name, "SER-" + name, {"--fast", "--board", "2"});
        const auto info = cli({"info"});
        // Neither 1.2.0 nor 1.3.0 may be claimed after any of the three cuts. The board is still
        // known because it is given by --board, and start is refused with status 8 for want of a
        // verified application.
        EXPECT_TRUE(has(info.out, "verified application: no\n  board 2, application version none or unknown\n"))
            << info.out;
        EXPECT_EQ(cli({"start"}).status, 8);
        after->unplug();
    }
}

// A forged image: 8 bytes of the demo changed and 4 more chosen so that the
// region's CRC-32 stays the same.
TEST_F(FirmwareChecks, TheShaVerifyTellsAForgedImageApartWhereTheCrcCannot) {
    auto image = demoImage();
    // The CRC is taken over the whole application region, so the image is laid into kAppSize bytes
    // of 0xFF, as the erased rest of the flash would read.
    std::vector<std::uint8_t> region(isp::device::kAppSize, 0xFF), forged;
    std::copy(image.begin(), image.end(), region.begin());
    forged = region;
    // XOR with a value other than zero changes each of these bytes for certain. The four bytes at
    // 200 to 203 then bring the CRC back to the genuine one.
    for (std::size_t i = 100; i < 108; ++i) forged[i] ^= 0x5A;
    testsupport::forgeCrc(forged, 200, isp::crc32(region));
    ASSERT_EQ(isp::crc32(forged), isp::crc32(region));
    const std::string genuine = write("genuine.mtp", isp::mtp::build(image, 0));
    // Cut to the image's own length, so the two files differ in content and not in size. The
    // changed bytes must lie within that length to reach the file.
    const std::string fake = write("forged.mtp", isp::mtp::build(std::span(forged).first(image.size()), 0));

    struct Case {
        const char *protocol;
        int forgedStatus;  // verify: 0 holds, 1 does not
    };
    // Protocol 2 finds the mismatch, while on protocol 1 the forged file passes as the genuine one
    // does, because the CRC cannot tell them apart.
    for (const Case c : {Case{"2", 1}, Case{"1", 0}}) {
        SCOPED_TRACE(c.protocol);
        const std::string name = std::string("emu-p") + c.protocol;
        auto first = plug(name, "SER", {"--fast", "--protocol", c.protocol});
        ASSERT_EQ(cli({"flash", genuine}).status, 0);
        ASSERT_TRUE(first->awaitExit());
        auto emulator = plug(name, "SER", {"--fast", "--protocol", c.protocol});
        EXPECT_EQ(cli({"verify", genuine}).status, 0);
        const auto r = cli({"verify", "--json", fake});
        EXPECT_EQ(r.status, c.forgedStatus) << r.out << r.err;
        if (c.forgedStatus) {
            EXPECT_TRUE(has(r.out, "\"reason\":\"verify-mismatch\"")) << r.out;
        }
        emulator->unplug();
    }
}

// Board 9 is not the emulator's default board, yet the flash goes through: this controller does
// not say which board it is, so there is nothing to compare the file with.
TEST_F(FirmwareChecks, AControllerOfProtocol1IsFlashedWithNeitherBoardNorVersionChecked) {
    auto emulator = plug("emu-1", "SER", {"--fast", "--protocol", "1"});
    const auto info = cli({"info"});
    EXPECT_TRUE(has(info.out, "protocol 1,")) << info.out;
    EXPECT_TRUE(has(info.out, "board and application version: not said")) << info.out;
    const auto r = cli({"flash", "-v", pack("board9.mtp", {0, 0, 1}, 9)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.err, "neither board nor version checked")) << r.err;
    EXPECT_TRUE(holdsDemo("emu-1"));
}

}  // namespace

// The gang's and the station's workers are programs of their own: the
// allowance reaches each of them, and without it each refuses.
TEST_F(FirmwareChecks, OnlyAllowOlderLetsTheGangAndTheStationTakeAnOlderFile) {
    const std::vector<std::string> holds300 = {"--fast", "--board", "4", "--app-version", "3.0.0"};
    const std::string older = pack("v299.mtp", {2, 9, 9}, 4);
    {
        auto a = plug("emu-a", "SER-A", holds300);
        auto b = plug("emu-b", "SER-B", holds300);
        const Bytes before = testsupport::readFile(flashFile("emu-a"));
        const auto refused = cli({"flash", "--all", "--json", older});
        EXPECT_EQ(refused.status, 10) << refused.out;
        const std::string reason = "\"reason\":\"older-firmware\"";
        // The first and last match differ only when the reason occurs at least twice. With one
        // match they are equal, and with none both are npos, so either case fails.
        EXPECT_NE(refused.out.find(reason), refused.out.rfind(reason)) << "both refused: " << refused.out;
        EXPECT_EQ(testsupport::readFile(flashFile("emu-a")), before);

        // The refused controllers are still plugged in with their flash unchanged, so the same
        // pair serves for the allowed run, after which both exit.
        const auto taken = cli({"flash", "--all", "--allow-older", "--json", older});
        EXPECT_EQ(taken.status, 0) << taken.out;
        EXPECT_TRUE(a->awaitExit() && b->awaitExit());
        EXPECT_TRUE(holdsDemo("emu-a") && holdsDemo("emu-b"));
    }
    for (const bool allow : {false, true}) {
        SCOPED_TRACE(allow ? "station with --allow-older" : "station");
        auto c = plug("emu-c", "SER-C", holds300);
        std::vector<std::string> args = {"flash", "--each", older};
        if (allow) args.insert(args.begin() + 1, "--allow-older");
        testsupport::ToolProcess station(CORVANE_CLI_PATH, args);
        // Kept in a variable rather than asserted at once, so that the station is stopped and its
        // output collected before a failure is reported with it.
        const bool seen = station.awaitOutput(allow ? "\tSER-C\tflashed\t"
                                                    : "check: the file's version 2.9.9 is older than the 3.0.0");
        station.signal(SIGTERM);
        const auto r = station.finish();
        EXPECT_TRUE(seen) << "SER-C's line:\n" << r.out << r.err;
        EXPECT_TRUE(has(r.err, "SER-C at " + socket("emu-c") + ": controller: version 3.0.0, board 4")) << r.err;
    }
}
