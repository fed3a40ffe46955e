/*
 * Joins two device sources behind one DeviceSource, so that its user has a single list and a
 * single listener. Events of both sources reach that same listener and carry nothing added here to
 * tell them apart.
 */
#include "device/system_source.h"

#include "device/udev_source.h"
#include "device/vbus_source.h"

namespace corvane {
namespace {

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
        // The listener is copied here and moved only into the second call, since both sources need
        // it. A non-zero error returns before the emulated source has started, so there is nothing
        // to undo.
        if (int error = real_->Watch(listener)) return error;
        emulated_->Watch(std::move(listener));
        return 0;
    }

private:
    std::unique_ptr<DeviceSource> real_;
    std::unique_ptr<DeviceSource> emulated_;
};

}  // namespace

std::unique_ptr<DeviceSource> mergeSources(std::unique_ptr<DeviceSource> real, std::unique_ptr<DeviceSource> emulated) {
    return std::make_unique<MergedSource>(std::move(real), std::move(emulated));
}

std::unique_ptr<DeviceSource> makeSystemDeviceSource() {
    return mergeSources(std::make_unique<UdevSource>(), std::make_unique<VbusSource>());
}

}  // namespace corvane
