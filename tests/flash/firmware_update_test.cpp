/*
 * Runs the open and flash steps of FirmwareUpdate against a scripted library and a host that
 * records what the user would see. OnFlash needs an accepted file and a connection before it
 * reaches the library; it then erases, programs, verifies and starts the firmware, ending early if
 * one of the first three stages fails. Scripted results are handed out one per call, and the
 * polled stages share the GetTransProgress list, so it runs on from one stage to the next. Lamps,
 * messages and connection status land in one log, which checks their order too.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "flash/connection.h"
#include "flash/firmware_update.h"

namespace {

using namespace corvane;
using testsupport::ScriptedLibrary;
using Log = std::vector<std::string>;

class RecordingHost : public FlashHost, public ConnectionHost {
public:
    Log log;  // lamps, status and messages
    int pauses = 0;
    std::deque<std::optional<std::string>> files;
    void SetLampGreen(Stage stage) override {
        // Indexed by the stage's numeric value, so the names must stay in the order of Stage's
        // enumerators.
        static const char *const names[] = {"erase", "program", "verify", "run"};
        log.push_back(std::string("lamp ") + names[static_cast<int>(stage)]);
    }
    void ShowControllerDetected() override { log.push_back("detected"); }
    void ShowControllerNotDetected() override { log.push_back("not detected"); }
    void ResetStageLamps() override { log.push_back("lamps red"); }
    void AppMessageBox(const std::string &text) override { log.push_back("app: " + text); }
    void WindowMessageBox(const std::string &text, const std::string &caption) override {
        log.push_back("window: " + text + " / " + caption);
    }
    std::optional<std::string> ChooseFirmwareFile() override {
        // front() on an empty deque is undefined, so a test must queue one entry for each
        // OnOpenFirmware call; nullopt stands for a cancelled dialog.
        auto f = files.front();
        files.pop_front();
        return f;
    }
    void Pause(int ms) override {
        // Returns without sleeping, so even the stalled transfer runs through quickly, and the
        // count tells how often the code polled.
        EXPECT_EQ(ms, FirmwareUpdate::kPollMs);
        ++pauses;
    }
};

const std::string E = "lamp erase", P = "lamp program", V = "lamp verify", R = "lamp run";
const std::string kFlashed = "window: FW Flashed! / Success!";

struct FlashCase {
    const char *name;
    // Results by library function name. A function left out keeps the fake's default, and with no
    // script at all the whole flash passes.
    std::map<std::string, std::vector<std::int32_t>> script;
    Log expected;
    friend void PrintTo(const FlashCase &c, std::ostream *os) { *os << c.name; }
};

class Flash : public ::testing::TestWithParam<FlashCase> {
protected:
    // A file opened and the controller connected, the log and calls cleared.
    Flash() {
        host.files = {std::string("/x/good.mtp")};
        update.OnOpenFirmware();
        connection.OnControllerFound();
        host.log.clear();
        lib.calls.clear();
    }
    ScriptedLibrary lib;
    RecordingHost host;
    // Members are built in declaration order, so lib and host must stay above the two objects that
    // are handed them.
    Connection connection{lib, host};
    FirmwareUpdate update{lib, host, connection};
};

TEST_P(Flash, LightsTheStagesItFinishesAndNamesTheOneThatFailed) {
    for (const auto &[function, results] : GetParam().script) lib.script(function, results);
    update.OnFlash();
    EXPECT_EQ(host.log, GetParam().expected);
}

// Progress of {100, 50, -1} finishes the erase on its first poll, shows programming at 50 and then
// fails it, so only the erase lamp is lit. Verify is stricter than the stages before it: a result
// of 3 fails it, while erase and program fail at once only on -1.
INSTANTIATE_TEST_SUITE_P(
    Table, Flash,
    ::testing::Values(
        FlashCase{"all_stages_pass", {}, {E, P, V, R, kFlashed}},
        FlashCase{"erase_fails_at_once", {{"EraseByPage", {-1}}}, {"app: Erase Error!"}},
        FlashCase{"erase_fails_while_polled", {{"GetTransProgress", {10, -1}}}, {"app: Erase Error!"}},
        FlashCase{"program_fails_at_once", {{"PartialProgram", {-1}}}, {E, "app: Programa Error!"}},
        FlashCase{"program_fails_while_polled", {{"GetTransProgress", {100, 50, -1}}}, {E, "app: Programa Error!"}},
        FlashCase{"verify_returns_minus_one", {{"VerifyByPage", {-1}}}, {E, P, "app: Verify Error!"}},
        FlashCase{"verify_returns_other", {{"VerifyByPage", {3}}}, {E, P, "app: Verify Error!"}},
        FlashCase{"verify_mismatch_while_polled", {{"GetTransProgress", {100, 100, -1}}}, {E, P, "app: Verify Error!"}},
        FlashCase{"start_refused_still_reports_flashed", {{"ExecuteProgramFrom", {-1}}}, {E, P, V, R, kFlashed}}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(Flash, CallsTheLibraryInOrderWithItsFixedValues) {
    update.OnFlash();
    EXPECT_EQ(lib.calls,
              Log({"EraseByPage(0,246,0)", "GetTransProgress()", "PartialProgram(0,15744)", "GetTransProgress()",
                   "VerifyByPage(0,246,0)", "GetTransProgress()", "ExecuteProgramFrom(2)", "SwitchToUserProgram()"}));
    EXPECT_EQ(host.pauses, 3) << "one pause before every progress query";
}

// Erase and program skip the polling on 1 and 5 and still light their lamps; verify is left
// unscripted and is polled once. A start result of 1 also leaves out SwitchToUserProgram, but not
// the run lamp.
TEST_F(Flash, NonZeroStartsGoOnWithoutPolling) {
    lib.script("EraseByPage", {1});
    lib.script("PartialProgram", {5});
    lib.script("ExecuteProgramFrom", {1});
    update.OnFlash();
    EXPECT_EQ(lib.calls, Log({"EraseByPage(0,246,0)", "PartialProgram(0,15744)", "VerifyByPage(0,246,0)",
                              "GetTransProgress()", "ExecuteProgramFrom(2)"}));
    EXPECT_EQ(host.log, Log({E, P, V, R, kFlashed}));
}

// Neither 99 nor 101 ends the wait, so the four readings take four pauses.
TEST_F(Flash, PollsUntilExactlyOneHundred) {
    lib.script("GetTransProgress", {0, 99, 101, 100});
    EXPECT_TRUE(update.WaitForTransfer());
    EXPECT_EQ(host.pauses, 4);
}

// The first 42 counts as movement and the next kStalledPolls readings repeat it, which gives
// kStalledPolls + 1 pauses. The spare readings keep the script from running out before the wait
// gives up.
TEST_F(Flash, GivesUpATransferThatStopsMoving) {
    lib.script("GetTransProgress", std::vector<std::int32_t>(FirmwareUpdate::kStalledPolls + 5, 42));
    EXPECT_FALSE(update.WaitForTransfer());
    EXPECT_EQ(host.pauses, FirmwareUpdate::kStalledPolls + 1);
}

// With both missing, the file message wins. The failed second connect clears the flag that the
// first one set, and the call list shows that none of the three refused flashes reached the
// library.
TEST(FlashChecks, TheFileFirstThenTheConnection) {
    ScriptedLibrary lib;
    RecordingHost host;
    Connection connection(lib, host);
    FirmwareUpdate update(lib, host, connection);
    update.OnFlash();  // no file, not connected
    connection.OnControllerFound();
    update.OnFlash();  // no file, connected
    host.files = {std::string("/x/good.mtp")};
    update.OnOpenFirmware();
    lib.script("ConnectToBootloader", {-1});
    connection.OnControllerFound();
    update.OnFlash();  // a file, but the last connection attempt failed
    EXPECT_EQ(host.log,
              Log({"app: Please open the fireware file first!", "detected", "app: Please open the fireware file first!",
                   "window: FW File Opened! / Success!", "not detected", "app: Unable connect to bootloader!"}));
    EXPECT_EQ(lib.calls, Log({"ConnectToBootloader()", "LoadFile()", "ConnectToBootloader()"}));
}

TEST(OpenFirmware, HandsThePathOnAndRecordsAnAcceptedFile) {
    ScriptedLibrary lib;
    RecordingHost host;
    Connection connection(lib, host);
    FirmwareUpdate update(lib, host, connection);
    // Three results serve four opens: the cancelled one never calls LoadFile, so the second open
    // gets -1, the third 1 and the fourth -1.
    lib.script("LoadFile", {-1, 1, -1});
    host.files = {std::nullopt, std::string("/tmp/a b\xff.mtp"), std::string("/x/good.MTP"), std::string("/x/bad.mtp")};

    update.OnOpenFirmware();  // cancelled
    EXPECT_TRUE(host.log.empty());
    EXPECT_TRUE(lib.calls.empty());

    update.OnOpenFirmware();
    EXPECT_EQ(lib.loadedPath, "/tmp/a b\xff.mtp") << "the path goes on byte for byte";
    EXPECT_TRUE(lib.allZero);
    EXPECT_FALSE(update.fileLoaded());

    update.OnOpenFirmware();  // any result but -1 is accepted
    EXPECT_TRUE(update.fileLoaded());
    update.OnOpenFirmware();
    EXPECT_TRUE(update.fileLoaded()) << "a later failure keeps the accepted file";
    EXPECT_EQ(host.log, Log({"window: FW File Open Failed! / Failed!", "window: FW File Opened! / Success!",
                             "window: FW File Open Failed! / Failed!"}));
}

// A file the library refused before writing anything (untrusted at Open;
// another board or older firmware at the erase): the message stays first,
// as it is, and the library's reason goes under it.
TEST(Refusals, TheLibrarysReasonGoesUnderTheMessage) {
    ScriptedLibrary lib;
    RecordingHost host;
    Connection connection(lib, host);
    FirmwareUpdate update(lib, host, connection);
    lib.script("LoadFile", {-1, 0});
    lib.script("EraseByPage", {-1});
    host.files = {std::string("/x/unsigned.mtp"), std::string("/x/board3.mtp")};
    lib.refusalText = "LoadFile: /x/unsigned.mtp: not signed";
    update.OnOpenFirmware();
    lib.refusalText.clear();
    update.OnOpenFirmware();
    connection.OnControllerFound();
    // Set only now, so that it belongs to the erase. That failure comes before any lamp is lit,
    // and its reason follows the app message after a blank line, just as in the window message.
    lib.refusalText = "EraseByPage: the file is for board 3";
    update.OnFlash();
    EXPECT_EQ(host.log, Log({"window: FW File Open Failed!\n\nLoadFile: /x/unsigned.mtp: not signed / Failed!",
                             "window: FW File Opened! / Success!", "detected",
                             "app: Erase Error!\n\nEraseByPage: the file is for board 3"}));
}

}  // namespace
