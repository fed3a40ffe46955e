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
    MergedSource() {
        sources_.push_back(std::make_unique<UdevSource>());
        sources_.push_back(std::make_unique<VbusSource>());
    }

    std::vector<std::string> PresentUsbDevicePaths() override {
        std::vector<std::string> all;
        for (auto &s : sources_) {
            auto paths = s->PresentUsbDevicePaths();
            all.insert(all.end(), paths.begin(), paths.end());
        }
        return all;
    }

    // Every source is watched; the first failure is the one reported.
    int Watch(Listener listener) override {
        int first = 0;
        for (auto &s : sources_) {
            int error = s->Watch(listener);
            if (first == 0) first = error;
        }
        return first;
    }

private:
    std::vector<std::unique_ptr<DeviceSource>> sources_;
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

std::unique_ptr<DeviceSource> makeSystemDeviceSource() { return std::make_unique<MergedSource>(); }

}  // namespace corvane
