// The built program as a user runs it: a process on an X display, under a
// name of the user's choosing, closed by its close box; refusing a file
// that no trusted key signed.
#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_exit.h"
#include "emulator_process.h"
#include "trust/ed25519.h"
#include "trust/key_file.h"
#include "protocol/mtp_file.h"
#include "start_child.h"
#include "virtual_display.h"

namespace {

namespace fs = std::filesystem;
using testsupport::VirtualDisplay;

struct TempDir {
    TempDir() {
        char pattern[] = "/tmp/corvane-program-XXXXXX";
        path = ::mkdtemp(pattern);
    }
    ~TempDir() { fs::remove_all(path); }
    fs::path path;
};

// Starts `program` with `arguments` and these variables added to ours, its
// stderr into `err` when given.
pid_t start(const fs::path &program, const std::vector<std::string> &arguments,
            const std::vector<std::pair<std::string, std::string>> &variables, const fs::path &err = {}) {
    return testsupport::startChild(program, arguments, [&] {
        for (const auto &[name, value] : variables) ::setenv(name.c_str(), value.c_str(), 1);
        ::unsetenv("WAYLAND_DISPLAY");
        if (err.empty()) return;
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    });
}

int linesIn(const fs::path &file) {
    std::ifstream in(file);
    int lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

TEST(Program, RunUnderAnotherNameAndClosedByItsCloseBox) {
    VirtualDisplay display;
    TempDir dir;
    const fs::path program = dir.path / "updater.bin";
    fs::copy_file(CORVANE_PROGRAM, program);
    const fs::path runtime = dir.path / "runtime";
    fs::create_directory(runtime);
    fs::permissions(runtime, fs::perms::owner_all);
    const fs::path probeLog = dir.path / "calls.log";

    // Qt's own options, had they reached it, would send the window to
    // another display or stop the program. Started under the plain C locale
    // of a minimal system, it says nothing about it.
    const fs::path err = dir.path / "stderr";
    const pid_t pid = start(program, {"-display", "nowhere:77", "-platform", "offscreen", "-reverse", "--restart"},
                            {{"DISPLAY", display.name()},
                             {"QT_QPA_PLATFORM", "xcb"},
                             {"LC_ALL", "C"},
                             {"XDG_RUNTIME_DIR", runtime.string()},
                             {"LD_PRELOAD", CORVANE_DISCONNECT_PROBE},
                             {"CORVANE_PROBE_LOG", probeLog.string()}},
                            err);
    const auto window = display.awaitWindow("Tessaro Firmware Updater");
    if (!window) ::kill(pid, SIGKILL);
    ASSERT_TRUE(window) << "the window was not shown on " << display.name();
    // What the window asks of the window manager: flags, functions, decorations.
    const auto hints = display.property(*window, "_MOTIF_WM_HINTS");
    ASSERT_GE(hints.size(), 3u);
    constexpr std::uint32_t kHasFunctions = 1, kHasDecorations = 2;
    constexpr std::uint32_t kMinimiseFunction = 1u << 3, kMaximiseFunction = 1u << 4;
    constexpr std::uint32_t kMinimiseBox = 1u << 5, kMaximiseBox = 1u << 6;
    EXPECT_EQ(hints[0] & (kHasFunctions | kHasDecorations), kHasFunctions | kHasDecorations);
    EXPECT_EQ(hints[1] & (kMinimiseFunction | kMaximiseFunction), 0u);
    EXPECT_EQ(hints[2] & (kMinimiseBox | kMaximiseBox), 0u) << "a minimise or maximise box";

    // Enter runs "Flash", which refuses in a box captioned with the program's name.
    display.type(*window, "Return");
    const auto box = display.awaitWindow("updater");
    EXPECT_TRUE(box) << "no box captioned \"updater\"";
    if (box) {
        display.clickCloseBox(*box);
        EXPECT_TRUE(display.awaitNoWindow("updater"));
    }

    display.clickCloseBox(*window);
    const auto status = testsupport::awaitChildExit(pid, 20000);
    if (!status) {
        ::kill(pid, SIGKILL);
        testsupport::awaitChildExit(pid, 20000);
    }
    ASSERT_TRUE(status) << "still running after its close box";
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << "wait status " << *status;
    EXPECT_EQ(linesIn(probeLog), 1) << "DisConnectBootloader calls";
    EXPECT_TRUE(fs::is_empty(runtime)) << "the program made something in XDG_RUNTIME_DIR";
    std::ifstream said(err);
    std::stringstream text;
    text << said.rdbuf();
    EXPECT_EQ(text.str().find("locale"), std::string::npos) << text.str();
}

// With a trusted key installed, a file that no trusted key signed is refused
// through the Open button, and the controller plugged in stays as it was.
TEST(Program, RefusesAnUntrustedFileAtOpenAndLeavesTheControllerAlone) {
    VirtualDisplay display;
    testsupport::PrivateBus bus;  // the emulator's and the program's bus
    const std::string keys = bus.keys();
    ASSERT_EQ(::mkdir(keys.c_str(), 0700), 0);
    const auto vendor = isp::ed25519::SecretKey::generate();
    const auto pub = isp::keys::publicKeyText(vendor.publicKey());
    testsupport::writeFile(keys + "/vendor.pub", {pub.begin(), pub.end()});
    const auto file = isp::mtp::build2(std::vector<std::uint8_t>(640, 0x5A), 0, {1, 0, 0});
    testsupport::writeFile(bus.file("unsigned.mtp"), {file.begin(), file.end()});
    auto emulator = testsupport::EmulatorProcess::fast(bus.file("flash.bin"));
    ASSERT_TRUE(emulator->plugged());
    const auto before = testsupport::readFile(bus.file("flash.bin"));

    const pid_t pid = start(CORVANE_PROGRAM, {},
                            {{"DISPLAY", display.name()}, {"QT_QPA_PLATFORM", "xcb"}, {"CORVANE_TRUSTED_KEYS", keys}});
    const auto window = display.awaitWindow("Tessaro Firmware Updater");
    if (!window) ::kill(pid, SIGKILL);
    ASSERT_TRUE(window) << "the window was not shown on " << display.name();
    display.type(*window, "Tab space");  // "Open FW File"
    const auto dialog = display.awaitWindow("Open.*");
    EXPECT_TRUE(dialog) << "no open-file dialog";
    if (dialog) {
        EXPECT_TRUE(display.typeText(*dialog, bus.file("unsigned.mtp")));
        display.type(*dialog, "Return");
        const auto box = display.awaitWindow("Failed!");
        EXPECT_TRUE(box) << "no box captioned \"Failed!\"";
        if (box) display.clickCloseBox(*box);
    }
    display.clickCloseBox(*window);
    const auto status = testsupport::awaitChildExit(pid, 20000);
    if (!status) {
        ::kill(pid, SIGKILL);
        testsupport::awaitChildExit(pid, 20000);
    }
    EXPECT_TRUE(status) << "still running after its close box";
    EXPECT_EQ(testsupport::readFile(bus.file("flash.bin")), before);
}

// Without a display the program says so in one line and ends with status 1,
// rather than aborting (and dumping core) with the framework's own advice.
TEST(Program, WithoutADisplaySaysSoInOneLine) {
    struct Case {
        const char *display;  // DISPLAY, or null for none
        const char *named;    // what the line must name
    };
    const Case cases[] = {
        {nullptr, "set DISPLAY or WAYLAND_DISPLAY"}, {"unix:4093", "DISPLAY=unix:4093"},  // a display nobody serves
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.display ? c.display : "no DISPLAY");
        TempDir dir;
        const fs::path err = dir.path / "stderr";
        const pid_t pid = testsupport::startChild(CORVANE_PROGRAM, {}, [&] {
            ::unsetenv("WAYLAND_DISPLAY");
            ::unsetenv("QT_QPA_PLATFORM");
            if (c.display) ::setenv("DISPLAY", c.display, 1);
            else ::unsetenv("DISPLAY");
            const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
            if (fd >= 0) ::dup2(fd, STDERR_FILENO);
        });
        const auto status = testsupport::awaitChildExit(pid, 20000);
        if (!status) {
            ::kill(pid, SIGKILL);
            testsupport::awaitChildExit(pid, 20000);
        }
        ASSERT_TRUE(status) << "still running without a display";
        EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 1) << "wait status " << *status;
        std::ifstream in(err);
        std::stringstream text;
        text << in.rdbuf();
        EXPECT_EQ(linesIn(err), 1) << text.str();
        EXPECT_NE(text.str().find("corvane: no display could be opened"), std::string::npos) << text.str();
        EXPECT_NE(text.str().find(c.named), std::string::npos) << text.str();
    }
}

}  // namespace
