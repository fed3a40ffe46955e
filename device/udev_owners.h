#pragma once
// The owners of the udev handles the device sources hold: movable, not
// copyable, unreferenced once.
#include <libudev.h>
#include <memory>

namespace corvane {

template <auto release>
struct UdevReleaser {
    template <class Handle>
    void operator()(Handle *handle) const {
        release(handle);
    }
};

using UdevPtr = std::unique_ptr<udev, UdevReleaser<udev_unref>>;
using UdevDevicePtr = std::unique_ptr<udev_device, UdevReleaser<udev_device_unref>>;
using UdevEnumeratePtr = std::unique_ptr<udev_enumerate, UdevReleaser<udev_enumerate_unref>>;
using UdevMonitorPtr = std::unique_ptr<udev_monitor, UdevReleaser<udev_monitor_unref>>;

}  // namespace corvane
