// Each kind of failure, provoked through a real emulator process: the kind
// the library reports, its name, and the "reason" corvane-cli --json gives
// for the same failure.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "emulator_process.h"
#include "ispdll.h"
#include "posix/io.h"
#include "progress.h"
#include "tool_process.h"
#include "vbus/vbus.h"

namespace {

using testsupport::EmulatorProcess;

// What is on the bus while a kind is provoked.
enum class Bus {
    Empty,
    Plugged,    // one emulator, with the row's faults
    Connected,  // the same, and this process connected to it first
    Held,       // one emulator that another host holds
};

struct Kind {
    const char *name;
    int32_t code;
    Bus bus;
    std::vector<std::string> faults;  // the emulator's --fault arguments
    void (*provoke)();                // library calls that end in the failure
    // corvane-cli arguments that meet the same failure; empty when the tool
    // never makes that call.
    std::vector<std::string> cli;
    // The faults for the tool, when they differ: it asks each controller for
    // its handshake (reports 1 and 2) before it connects.
    std::vector<std::string> cliFaults = {};
    friend void PrintTo(const Kind &k, std::ostream *os) { *os << k.name; }
};

int finish() { return testsupport::followProgress(isp_wait_progress, std::chrono::seconds(30)).last(); }

int loadDemo() { return LoadFile(CORVANE_DEMO_MTP, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }

constexpr const char *kMissingFile = "/nonexistent/firmware.mtp";

// Load, connect, erase, program, verify: up to the first that fails.
void flash() {
    if (loadDemo() != 0 || ConnectToBootloader() != 0) return;
    if (EraseByPage(0, ISP_APP_PAGES, 0) != 0 || finish() != 100) return;
    if (PartialProgram(0, ISP_APP_SIZE) != 0 || finish() != 100) return;
    if (VerifyByPage(0, ISP_APP_PAGES, 0) == 0) finish();
}

void eraseAll() { EraseByPage(0, ISP_APP_PAGES, 0); }

const std::vector<std::string> kCliFlash = {"flash", "--json", CORVANE_DEMO_MTP};

// clang-format off
const std::vector<Kind> &kinds() {
    static const std::vector<Kind> table = {
        {"no-device", ISP_ERR_NO_DEVICE, Bus::Empty, {}, [] { ConnectToBootloader(); }, {"info", "--json"}},
        {"not-connected", ISP_ERR_NOT_CONNECTED, Bus::Empty, {}, eraseAll, {}},
        {"bad-file", ISP_ERR_BAD_FILE, Bus::Empty, {},
         [] { LoadFile(kMissingFile, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); },
         {"flash", "--json", kMissingFile}},
        {"in-use", ISP_ERR_IN_USE, Bus::Held, {}, [] { ConnectToBootloader(); }, kCliFlash},
        {"bad-argument", ISP_ERR_BAD_ARGUMENT, Bus::Connected, {}, [] { EraseByPage(0, ISP_APP_PAGES, 1); }, {}},
        {"no-image", ISP_ERR_NO_IMAGE, Bus::Connected, {}, [] { PartialProgram(0, ISP_APP_SIZE); }, {}},
        {"not-prepared", ISP_ERR_NOT_PREPARED, Bus::Connected, {}, [] { SwitchToUserProgram(); }, {}},
        // Nothing is verified yet.
        {"refused", ISP_ERR_REFUSED, Bus::Connected, {}, [] { ExecuteProgramFrom(ISP_START_APPLICATION); }, {}},
        {"refused", ISP_ERR_REFUSED, Bus::Plugged, {"erase-fail@17"}, flash, kCliFlash},
        {"gone", ISP_ERR_GONE, Bus::Plugged, {"vanish@2"}, flash, kCliFlash, {"vanish@4"}},
        {"timeout", ISP_ERR_TIMEOUT, Bus::Plugged, {"stall@2"}, flash, kCliFlash, {"stall@4"}},
        {"garbled", ISP_ERR_GARBLED, Bus::Plugged, {"garbage@2"}, flash, kCliFlash, {"garbage@4"}},
        {"verify-mismatch", ISP_ERR_VERIFY_MISMATCH, Bus::Plugged, {"bitflip@1000"}, flash, kCliFlash},
        {"busy", ISP_ERR_BUSY, Bus::Connected, {"stall@2"}, [] { eraseAll(); eraseAll(); }, {}},
        // The progress reports the operation's end.
        {"cancelled", ISP_ERR_CANCELLED, Bus::Connected, {"stall@2"},
         [] { eraseAll(); DisConnectBootloader(); GetTransProgress(); }, {}},
    };
    return table;
}
// clang-format on

class ErrorKind : public ::testing::TestWithParam<Kind> {
protected:
    void SetUp() override { isp_reset(); }
    void TearDown() override { isp_reset(); }

    // The bus as the row wants it; the emulator stays while the result lives.
    struct Plugged {
        std::unique_ptr<EmulatorProcess> emulator;
        isp::posix::UniqueFd holder;  // another host's connection
    };
    Plugged plug(const std::vector<std::string> &faults) {
        Plugged p;
        const Kind &k = GetParam();
        if (k.bus == Bus::Empty) return p;
        std::vector<std::string> extra;
        for (const auto &f : faults) extra.insert(extra.end(), {"--fault", f});
        p.emulator = EmulatorProcess::fast(bus.file("flash.bin"), extra);
        EXPECT_TRUE(p.emulator->plugged());
        if (k.bus == Bus::Held) {
            std::string error;
            auto dir = vbus::directory(&error);
            auto devices = dir ? vbus::list(*dir) : std::vector<vbus::Description>{};
            EXPECT_EQ(devices.size(), 1u) << error;
            if (!devices.empty()) p.holder.reset(vbus::connectDevice(*dir, devices.front(), &error));
            EXPECT_TRUE(p.holder) << error;
        }
        return p;
    }

    testsupport::PrivateBus bus;
};

TEST_P(ErrorKind, HasItsCodeItsNameAndTheToolsReason) {
    const Kind &k = GetParam();
    {
        auto plugged = plug(k.faults);
        if (k.bus == Bus::Connected) {
            ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
        }
        k.provoke();
        EXPECT_EQ(isp_last_error_code(), k.code) << isp_last_error();
        EXPECT_STRNE(isp_last_error(), "");
        EXPECT_STREQ(isp_error_name(k.code), k.name);
    }
    if (k.cli.empty()) return;
    isp_reset();  // lets go of the controller, for the tool
    auto plugged = plug(k.cliFaults.empty() ? k.faults : k.cliFaults);
    auto r = testsupport::runTool(CORVANE_CLI_PATH, k.cli);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.out.find(",\"reason\":\"" + std::string(k.name) + "\",\"error\":\""), std::string::npos)
        << r.out << r.err;
}

INSTANTIATE_TEST_SUITE_P(Table, ErrorKind, ::testing::ValuesIn(kinds()), [](const auto &info) {
    std::string name = std::to_string(info.index) + "_" + info.param.name;
    for (char &c : name)
        if (c == '-') c = '_';
    return name;
});

// What a failing call leaves for the next: a call that succeeds keeps the
// last failure, and an operation that fails on the worker does not replace
// the caller's failure until the progress reports it.
TEST(ErrorKinds, TheWorkersFailureWaitsUntilTheProgressReportsIt) {
    testsupport::PrivateBus bus;
    isp_reset();
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_NONE);
    EXPECT_STREQ(isp_last_error(), "");
    auto emulator = EmulatorProcess::fast(bus.file("flash.bin"), {"--fault", "stall@2"});
    ASSERT_EQ(loadDemo(), 0);
    ASSERT_EQ(ConnectToBootloader(), 0);
    ASSERT_EQ(EraseByPage(0, ISP_APP_PAGES, 0), 0);
    EXPECT_EQ(EraseByPage(0, ISP_APP_PAGES, 7), -1);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_BAD_ARGUMENT);
    ASSERT_EQ(DisConnectBootloader(), 0);  // the erase ends, cancelled, on the worker
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_BAD_ARGUMENT) << isp_last_error();
    EXPECT_EQ(GetTransProgress(), -1);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_CANCELLED) << isp_last_error();
    EXPECT_NE(std::string(isp_last_error()).find("EraseByPage"), std::string::npos) << isp_last_error();
    isp_image_info image;
    ASSERT_EQ(isp_get_image_info(&image), 0);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_CANCELLED) << "a call that succeeds leaves it";
    EXPECT_EQ(isp_get_image_info(nullptr), -1);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_BAD_ARGUMENT);
    EXPECT_EQ(isp_wait_progress(0, 0), -1);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_CANCELLED) << "each -1 of the progress reports it again";
    isp_reset();
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_NONE);
    EXPECT_EQ(GetTransProgress(), -1);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_NONE) << "no operation since the reset";
}

TEST(ErrorKinds, EveryKindHasItsOwnNameAndTheHelpListsIt) {
    auto help = testsupport::runTool(CORVANE_CLI_PATH, {"--help"});
    std::vector<std::string> seen;
    for (int32_t code = ISP_ERR_NONE; code <= ISP_ERR_LAST; ++code) {
        const std::string name = isp_error_name(code);
        EXPECT_NE(name, "unknown") << code;
        EXPECT_EQ(std::count(seen.begin(), seen.end(), name), 0) << name;
        seen.push_back(name);
        if (code != ISP_ERR_NONE) {
            EXPECT_NE(help.out.find(name), std::string::npos) << name;
        }
    }
    EXPECT_STREQ(isp_error_name(-1), "unknown");
    EXPECT_STREQ(isp_error_name(ISP_ERR_LAST + 1), "unknown");
}

}  // namespace
