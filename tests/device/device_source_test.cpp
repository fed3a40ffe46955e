#include <gtest/gtest.h>

#include <cerrno>

#include "device/device_path.h"
#include "device/system_source.h"
#include "device/udev_source.h"
#include "device/vbus_source.h"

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
    // The '#' in the serial becomes '_'. Left in, it would make a fifth piece, and ParseDevicePath
    // would then leave the ids unread.
    EXPECT_EQ(*path, R"(\\?\usb#vid_04d9&pid_8022#AB_12#{a5dcbf10-6530-11d2-901f-00c04fb951ed})");
    EXPECT_EQ(idOf(*path), (DeviceId{0x04D9, 0x8022}));
    EXPECT_EQ(*UsbPathFromAttributes("046d", "c077", nullptr, "3-2.1"),
              R"(\\?\usb#vid_046d&pid_c077#3-2.1#{a5dcbf10-6530-11d2-901f-00c04fb951ed})")
        << "without a serial the sysname stands in";
    // A vendor id that is absent or not hexadecimal gives no path at all.
    EXPECT_FALSE(UsbPathFromAttributes(nullptr, "8022", "x", "1-1"));
    EXPECT_FALSE(UsbPathFromAttributes("xyz", "8022", "x", "1-1"));
}

TEST(DevicePaths, HidPropertiesMakeInterfacePaths) {
    auto path = HidPathFromProperties("0003:000004D9:00008022", "01", "0003:04D9:8022.0007");
    ASSERT_TRUE(path);
    // The eight-digit ids shrink to four lower-case digits, while the last argument becomes the
    // third piece unchanged.
    EXPECT_EQ(*path, R"(\\?\hid#vid_04d9&pid_8022&mi_01#0003:04D9:8022.0007#{4d1e55b2-f16f-11cf-88cb-001111000030})");
    EXPECT_EQ(idOf(*path), (DeviceId{0x04D9, 0x8022}));
    EXPECT_FALSE(HidPathFromProperties("garbage", "00", "x"));
}

TEST(DevicePaths, EachEmulatedInterfaceHasItsOwnPath) {
    vbus::Description d;
    // The '#' in the name tests that it cannot add a piece: the ids must still parse from both
    // paths.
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
    // Drops the listener, so no event ever comes from this source; the result is the error it was
    // built with.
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
        // Declared before merged so that they outlive the sources, which hold pointers to them.
        bool realWatched = false, emulatedWatched = false;
        auto merged = mergeSources(std::make_unique<WatchedSource>(c.realError, &realWatched),
                                   std::make_unique<WatchedSource>(c.emulatedError, &emulatedWatched));
        EXPECT_EQ(merged->Watch([](std::uint32_t, const DeviceBroadcast &) {}), c.reported);
        EXPECT_TRUE(realWatched);
        // When the real source fails with ENOMEM, the emulated one must not be watched at all.
        EXPECT_EQ(emulatedWatched, c.emulatedWatched) << c.realError << " " << c.emulatedError;
    }
}

}  // namespace
