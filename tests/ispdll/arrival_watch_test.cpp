// The library's wait for an arriving controller, against real emulators:
// it never waits blind, neither without inotify nor when the bus folder goes
// away and comes back.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <memory>
#include <thread>

#include "emulator_process.h"
#include "ispdll/src/arrival_watch.h"
#include "ispdll/src/controllers.h"
#include "vbus/vbus.h"

namespace {

using Clock = std::chrono::steady_clock;

// Looks, then waits, as isp_wait_device does, until an emulated controller
// is there; false when the watch gave up first.
bool awaitController(isp::ArrivalWatch &watch, Clock::time_point deadline) {
    for (;;) {
        isp::Notes notes;
        for (const auto &c : isp::attachedControllers(&notes))
            if (c.emulated) return true;
        if (!watch.wait(deadline)) return false;
    }
}

// Plugs an emulator from another thread while the caller waits.
class LatePlug {
public:
    explicit LatePlug(std::string flashFile)
        : thread_([this, flashFile] {
              emulator_ = std::make_unique<testsupport::EmulatorProcess>(
                  std::vector<std::string>{"--fast", "--flash", flashFile});
          }) {}
    ~LatePlug() { thread_.join(); }

private:
    std::unique_ptr<testsupport::EmulatorProcess> emulator_;
    std::thread thread_;
};

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

TEST(ArrivalWatch, WithoutAnInotifyInstanceItLooksAgainOnATimerAndSaysSo) {
    testsupport::PrivateBus bus;
    isp::LookNotes notes;
    isp::ArrivalWatch watch(&notes, false, [] {
        errno = EMFILE;  // as when the user's inotify instances are all taken
        return -1;
    });
    EXPECT_TRUE(watch.blind());
    EXPECT_TRUE(has(notes.text(),
                    "cannot watch for arrivals (inotify: Too many open files): looking again every "
                    "250 ms"))
        << notes.text();
    LatePlug plug(bus.file("emu.flash"));
    EXPECT_TRUE(awaitController(watch, Clock::now() + std::chrono::seconds(20)));
}

TEST(ArrivalWatch, TheBusFolderRemovedAndMadeAgainIsWatchedAgain) {
    testsupport::PrivateBus bus;
    isp::LookNotes notes;
    isp::ArrivalWatch watch(&notes);
    ASSERT_TRUE(watch.watchesBus());
    const std::string dir = *vbus::existingDirectory(nullptr);
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(watch.wait(Clock::now() + std::chrono::seconds(20))) << "woken by the folder going";
    EXPECT_FALSE(watch.watchesBus());
    EXPECT_TRUE(has(notes.text(), dir + " went away: looking again every 250 ms until it is back")) << notes.text();

    std::string error;
    ASSERT_TRUE(vbus::directory(&error)) << error;  // back, as an emulator makes it
    EXPECT_TRUE(watch.wait(Clock::now() + std::chrono::seconds(20))) << "back: look again";
    EXPECT_TRUE(watch.watchesBus());
    LatePlug plug(bus.file("emu.flash"));
    EXPECT_TRUE(awaitController(watch, Clock::now() + std::chrono::seconds(20)));
}

}  // namespace
