#pragma once
// The device sources the program watches, merged into one.
#include <memory>

#include "device/device_source.h"

namespace corvane {

// Real devices first, then emulated ones. Watching fails only when the real
// devices cannot be watched, and then nothing is watched.
std::unique_ptr<DeviceSource> mergeSources(std::unique_ptr<DeviceSource> real, std::unique_ptr<DeviceSource> emulated);
// Every source of the system: udev and the local virtual bus, in that order.
std::unique_ptr<DeviceSource> makeSystemDeviceSource();

}  // namespace corvane
