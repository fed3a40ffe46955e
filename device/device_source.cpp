#include "device_source.h"

#include <cstdio>

#include "udev_source.h"
#include "vbus_source.h"

namespace corvane {
namespace {

// '#' separates the pieces of a path, so it may not stand inside one.
std::string pieceText(std::string text) {
    for (char &c : text)
        if (c == '#') c = '_';
    return text;
}

class MergedSource final : public DeviceSource {
public:
    MergedSource(std::unique_ptr<DeviceSource> real, std::unique_ptr<DeviceSource> emulated)
        : real_(std::move(real)), emulated_(std::move(emulated)) {}

    std::vector<std::string> PresentUsbDevicePaths() override {
        std::vector<std::string> all = real_->PresentUsbDevicePaths();
        auto more = emulated_->PresentUsbDevicePaths();
        all.insert(all.end(), more.begin(), more.end());
        return all;
    }

    // The registration is the real devices'; the emulated ones follow it
    // only when it succeeded, and report their own problems.
    int Watch(Listener listener) override {
        if (int error = real_->Watch(listener)) return error;
        emulated_->Watch(std::move(listener));
        return 0;
    }

private:
    std::unique_ptr<DeviceSource> real_;
    std::unique_ptr<DeviceSource> emulated_;
};

}  // namespace

std::string UsbDevicePath(std::uint16_t vendorId, std::uint16_t productId, const std::string &serial) {
    char ids[32];
    std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x", vendorId, productId);
    return std::string("\\\\?\\usb#") + ids + "#" + pieceText(serial) + "#" + kUsbDeviceClass;
}

std::string HidInterfacePath(std::uint16_t vendorId, std::uint16_t productId, int interfaceNumber,
                             const std::string &instance) {
    char ids[40];
    std::snprintf(ids, sizeof ids, "vid_%04x&pid_%04x&mi_%02x", vendorId, productId, interfaceNumber & 0xFF);
    return std::string("\\\\?\\hid#") + ids + "#" + pieceText(instance) + "#" + kHidInterfaceClass;
}

std::unique_ptr<DeviceSource> mergeSources(std::unique_ptr<DeviceSource> real, std::unique_ptr<DeviceSource> emulated) {
    return std::make_unique<MergedSource>(std::move(real), std::move(emulated));
}

std::unique_ptr<DeviceSource> makeSystemDeviceSource() {
    return mergeSources(std::make_unique<UdevSource>(), std::make_unique<VbusSource>());
}

}  // namespace corvane
