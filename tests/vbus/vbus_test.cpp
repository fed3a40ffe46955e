// The local virtual bus and its readers: the folder read as untrusted
// input, liveness known by the lock each device holds on its description,
// and the window's source that follows the bus.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "device/vbus_source.h"
#include "emulator_process.h"
#include "vbus/vbus.h"

namespace {

using namespace corvane;

std::string description(const std::string &serial, int pid) {
    return "vendor=04d9\nproduct=8022\nserial=" + serial + "\ninterfaces=1\nsocket=yes\npid=" + std::to_string(pid) +
           "\n";
}

void writeText(const std::string &path, const std::string &text) { std::ofstream(path) << text; }

bool mentions(const std::vector<std::string> &notes, const std::string &text) {
    return std::any_of(notes.begin(), notes.end(), [&](const std::string &n) { return n == text; });
}

std::vector<std::string> serials(const std::vector<vbus::Description> &devices) {
    std::vector<std::string> out;
    for (const auto &d : devices) out.push_back(d.serial);
    return out;
}

// Whatever lies in the bus folder, only the descriptions held by a live
// device are listed; the rest is named, and none of it is waited on or read
// beyond a few KiB (a FIFO would block a plain open, /dev/zero never ends).
TEST(VirtualBus, OnlyHeldDescriptionsAreListedAndTheRestIsNamed) {
    testsupport::PrivateBus bus;
    std::string error;
    const std::string dir = *vbus::directory(&error);
    vbus::Description live;
    live.name = "live";
    live.vendorId = 0x04D9;
    live.productId = 0x8022;
    live.serial = "LIVE";
    live.pid = ::getpid();
    ASSERT_TRUE(vbus::writeDescription(dir, live, &error)) << error;

    const std::string held = dir + "/live.dev";
    const struct {
        const char *file;
        std::function<void(const std::string &)> make;
        const char *why;
    } cases[] = {
        {"fifo.dev", [](const std::string &p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO, not a file"},
        {"zero.dev", [](const std::string &p) { ASSERT_EQ(::symlink("/dev/zero", p.c_str()), 0); },
         "a symbolic link, not a file"},
        {"alias.dev", [&](const std::string &p) { ASSERT_EQ(::symlink(held.c_str(), p.c_str()), 0); },
         "a symbolic link, not a file"},
        {"folder.dev", [](const std::string &p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); }, "a directory, not a file"},
        {"huge.dev",
         [](const std::string &p) {
             writeText(p, description("HUGE", ::getpid()));
             ASSERT_EQ(::truncate(p.c_str(), off_t{8} << 30), 0);  // sparse: 8 GiB read as nothing
         },
         "larger than 4096 bytes"},
        {"garbled.dev", [](const std::string &p) { writeText(p, "hello\n"); },
         "not a device description (no vendor or product)"},
        // Descriptions whose pid lives on in another process: nobody holds them.
        {"reused.dev", [](const std::string &p) { writeText(p, description("REUSED", ::getpid())); },
         "left by a device that ended without unplugging (nobody holds it)"},
        {"init.dev", [](const std::string &p) { writeText(p, description("INIT", 1)); },
         "left by a device that ended without unplugging (nobody holds it)"},
    };
    for (const auto &c : cases) c.make(dir + "/" + c.file);

    std::vector<std::string> notes;
    const auto devices = vbus::list(dir, &notes);
    EXPECT_EQ(serials(devices), std::vector<std::string>{"LIVE"});
    for (const auto &c : cases) {
        EXPECT_TRUE(mentions(notes, dir + "/" + c.file + ": " + c.why)) << c.file;
        std::string why;
        const auto d = vbus::readDescription(dir + "/" + c.file, &why);
        EXPECT_TRUE(!d || !d->held) << c.file;
    }
    EXPECT_EQ(notes.size(), std::size(cases));

    // The sweep of a device that plugs removes what is known dead, and
    // leaves alone what it does not understand.
    vbus::removeStale(dir);
    for (const auto &c : cases) {
        const bool dead = std::string(c.why).find("nobody holds it") != std::string::npos;
        EXPECT_EQ(std::filesystem::exists(std::filesystem::symlink_status(dir + "/" + c.file)), !dead) << c.file;
    }
    EXPECT_EQ(serials(vbus::list(dir)), std::vector<std::string>{"LIVE"});
}

// A device's description is held for as long as its process lives, through
// a rewrite (the emulator describes itself again when it leaves the
// bootloader), and no longer: a killed emulator's description, even with its
// pid taken over by a live process, is not listed and is swept away.
TEST(VirtualBus, LivenessIsTheLockNotThePid) {
    testsupport::PrivateBus bus;
    std::string error;
    const std::string dir = *vbus::directory(&error);
    vbus::Description d;
    d.name = "self";
    d.vendorId = 0x04D9;
    d.productId = 0x8022;
    ASSERT_TRUE(vbus::writeDescription(dir, d, &error)) << error;
    d.productId = 0x1234;
    ASSERT_TRUE(vbus::writeDescription(dir, d, &error)) << error;
    auto listed = vbus::list(dir);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].productId, 0x1234);
    EXPECT_TRUE(listed[0].held);
    ASSERT_EQ(::unlink((dir + "/self.dev").c_str()), 0);  // unplugged

    testsupport::EmulatorProcess killed(
        {"--fast", "--name", "emu-1", "--serial", "KILLED", "--flash", bus.file("emu-1.flash")});
    ASSERT_TRUE(killed.plugged());
    EXPECT_EQ(serials(vbus::list(dir)), std::vector<std::string>{"KILLED"});
    killed.signal(SIGKILL);
    ASSERT_TRUE(killed.awaitExit());
    ASSERT_TRUE(std::filesystem::exists(dir + "/emu-1.dev")) << "a killed emulator leaves its files";
    // Its pid handed on to a live process: the file says it lives.
    writeText(dir + "/emu-1.dev", description("KILLED", ::getpid()));
    EXPECT_TRUE(vbus::list(dir).empty());

    testsupport::EmulatorProcess next(
        {"--fast", "--name", "emu-2", "--serial", "NEXT", "--flash", bus.file("emu-2.flash")});
    ASSERT_TRUE(next.plugged());
    EXPECT_FALSE(std::filesystem::exists(dir + "/emu-1.dev"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir + "/emu-1.sock")));
    EXPECT_EQ(serials(vbus::list(dir)), std::vector<std::string>{"NEXT"});
}

// An emulator's sweep passes over a FIFO and a link to /dev/zero: it plugs,
// and a SIGTERM still unplugs it.
TEST(VirtualBus, AnEmulatorPlugsBesideJunkAndStopsOnSigterm) {
    testsupport::PrivateBus bus;
    std::string error;
    const std::string dir = *vbus::directory(&error);
    ASSERT_EQ(::mkfifo((dir + "/x.dev").c_str(), 0600), 0);
    ASSERT_EQ(::symlink("/dev/zero", (dir + "/zero.dev").c_str()), 0);
    testsupport::EmulatorProcess emulator({"--fast", "--flash", bus.file("emu.flash")});
    ASSERT_TRUE(emulator.plugged());
    emulator.signal(SIGTERM);
    EXPECT_TRUE(emulator.awaitExit(20000));
    EXPECT_TRUE(std::filesystem::exists(dir + "/x.dev")) << "what is not the bus's own stays";
}

TEST(VirtualBus, ARefusedBusIsReportedOnStderrAndMakesNothing) {
    testsupport::PrivateBus bus;
    const std::string base = bus.file("corvane");
    ASSERT_EQ(::mkdir(base.c_str(), 0777), 0);
    ASSERT_EQ(::chmod(base.c_str(), 0777), 0);  // whatever the umask
    VbusSource source;
    EXPECT_TRUE(source.PresentUsbDevicePaths().empty());
    ::testing::internal::CaptureStderr();
    EXPECT_NE(source.Watch([](std::uint32_t, const DeviceBroadcast &) {}), 0);
    const std::string said = ::testing::internal::GetCapturedStderr();
    EXPECT_NE(said.find(base + " is group or world writable"), std::string::npos) << said;
    EXPECT_FALSE(std::filesystem::exists(base + "/bus"));
}

TEST(VirtualBus, FollowsTheBusFolderAppearingGoingAndComingBackWithoutMakingIt) {
    int argc = 1;
    char name[] = "test_device", *argv[] = {name, nullptr};
    QCoreApplication app(argc, argv);  // the source's events come through the event loop
    testsupport::PrivateBus bus;
    const std::string base = bus.file("corvane");
    VbusSource source;
    std::vector<std::uint32_t> events;
    ASSERT_EQ(source.Watch([&](std::uint32_t code, const DeviceBroadcast &) { events.push_back(code); }), 0);
    EXPECT_FALSE(std::filesystem::exists(base)) << "watching made the bus folder";

    auto plug = [] {
        std::string error;
        vbus::Description d;
        d.name = "emu";
        d.vendorId = 0x04D9;
        d.productId = 0x8022;
        return vbus::writeDescription(*vbus::directory(&error), d, &error);
    };
    using Events = std::vector<std::uint32_t>;
    ASSERT_TRUE(plug());  // makes both levels, as the emulator does
    EXPECT_TRUE(QTest::qWaitFor([&] { return events == Events{DBT_DEVICEARRIVAL}; }, 20000));
    std::filesystem::remove_all(base);
    EXPECT_TRUE(QTest::qWaitFor([&] { return events.size() == 2; }, 20000));
    ASSERT_TRUE(plug());
    EXPECT_TRUE(QTest::qWaitFor([&] { return events.size() == 3; }, 20000));
    // A description nobody holds (its device gone, its pid since reused)
    // is no arrival, however it comes.
    const std::string dir = *vbus::existingDirectory(nullptr);
    writeText(dir + "/.ghost", description("GHOST", ::getpid()));
    ASSERT_EQ(::rename((dir + "/.ghost").c_str(), (dir + "/ghost.dev").c_str()), 0);
    QTest::qWait(50);  // nothing more follows
    EXPECT_EQ(events, (Events{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEARRIVAL}));
}

}  // namespace
