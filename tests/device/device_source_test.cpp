#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTest>

#include <cerrno>
#include <filesystem>
#include <sys/stat.h>

#include "device/device_path.h"
#include "device/system_source.h"
#include "device/udev_source.h"
#include "device/vbus_source.h"
#include "emulator_process.h"

namespace {

using namespace corvane;

DeviceId idOf(const std::string &path) {
    DeviceId id;
    ParseDevicePath(path.substr(4), id.vendorId, id.productId);
    return id;
}

TEST(DevicePaths, UdevAttributesMakeFourPieceUsbPaths) {
    auto path = UsbPathFromAttributes("04d9", "8022", "AB#12", "1-1");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, R"(\\?\usb#vid_04d9&pid_8022#AB_12#{a5dcbf10-6530-11d2-901f-00c04fb951ed})");
    EXPECT_EQ(idOf(*path), (DeviceId{0x04D9, 0x8022}));
    EXPECT_EQ(*UsbPathFromAttributes("046d", "c077", nullptr, "3-2.1"),
              R"(\\?\usb#vid_046d&pid_c077#3-2.1#{a5dcbf10-6530-11d2-901f-00c04fb951ed})")
        << "without a serial the sysname stands in";
    EXPECT_FALSE(UsbPathFromAttributes(nullptr, "8022", "x", "1-1"));
    EXPECT_FALSE(UsbPathFromAttributes("xyz", "8022", "x", "1-1"));
}

TEST(DevicePaths, HidPropertiesMakeInterfacePaths) {
    auto path = HidPathFromProperties("0003:000004D9:00008022", "01", "0003:04D9:8022.0007");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, R"(\\?\hid#vid_04d9&pid_8022&mi_01#0003:04D9:8022.0007#{4d1e55b2-f16f-11cf-88cb-001111000030})");
    EXPECT_EQ(idOf(*path), (DeviceId{0x04D9, 0x8022}));
    EXPECT_FALSE(HidPathFromProperties("garbage", "00", "x"));
}

TEST(DevicePaths, EachEmulatedInterfaceHasItsOwnPath) {
    vbus::Description d;
    d.name = "emu#1";
    d.vendorId = 0x04D9;
    d.productId = 0x8022;
    d.interfaces = 2;
    auto paths = VbusSource::interfacePaths(d);
    ASSERT_EQ(paths.size(), 2u);
    EXPECT_NE(paths[0], paths[1]);
    for (const auto &p : paths) EXPECT_EQ(idOf(p), (DeviceId{0x04D9, 0x8022})) << p;
}

// A source that only says whether it was watched, failing with `error`.
struct WatchedSource : DeviceSource {
    explicit WatchedSource(int error, bool *watched) : error(error), watched(watched) {}
    std::vector<std::string> PresentUsbDevicePaths() override { return {}; }
    int Watch(Listener) override {
        *watched = true;
        return error;
    }
    int error;
    bool *watched;
};

TEST(MergedSources, TheRealDevicesRegistrationDecidesAlone) {
    const struct {
        int realError, emulatedError;
        int reported;
        bool emulatedWatched;
    } cases[] = {
        {0, 0, 0, true},
        {0, EACCES, 0, true},        // the bus's own problem: no warning
        {ENOMEM, 0, ENOMEM, false},  // no events at all, as the warning says
    };
    for (const auto &c : cases) {
        bool realWatched = false, emulatedWatched = false;
        auto merged = mergeSources(std::make_unique<WatchedSource>(c.realError, &realWatched),
                                   std::make_unique<WatchedSource>(c.emulatedError, &emulatedWatched));
        EXPECT_EQ(merged->Watch([](std::uint32_t, const DeviceBroadcast &) {}), c.reported);
        EXPECT_TRUE(realWatched);
        EXPECT_EQ(emulatedWatched, c.emulatedWatched) << c.realError << " " << c.emulatedError;
    }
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
    QTest::qWait(50);  // nothing more follows
    EXPECT_EQ(events, (Events{DBT_DEVICEARRIVAL, DBT_DEVICEREMOVECOMPLETE, DBT_DEVICEARRIVAL}));
}

}  // namespace
