#pragma once
// One owner for each kind of C handle the library holds:
// movable, not copyable, released once. Descriptors have theirs in
// posix/io.h (UniqueFd); the udev and hidapi handles get theirs here.
#include <hidapi/hidapi.h>
#include <libudev.h>
#include <memory>

namespace isp {

// Calls release(handle) for a handle that is not null.
template <auto release>
struct Releaser {
    template <class Handle>
    void operator()(Handle *handle) const {
        release(handle);
    }
};

using UdevPtr = std::unique_ptr<udev, Releaser<udev_unref>>;
using UdevDevicePtr = std::unique_ptr<udev_device, Releaser<udev_device_unref>>;
using UdevEnumeratePtr = std::unique_ptr<udev_enumerate, Releaser<udev_enumerate_unref>>;
using UdevMonitorPtr = std::unique_ptr<udev_monitor, Releaser<udev_monitor_unref>>;
using HidDevicePtr = std::unique_ptr<hid_device, Releaser<hid_close>>;
using HidEnumerationPtr = std::unique_ptr<hid_device_info, Releaser<hid_free_enumeration>>;

}  // namespace isp
