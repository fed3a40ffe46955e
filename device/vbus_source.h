#pragma once
// Emulated devices on the local virtual bus: each description file is one
// USB device; its appearing and going are arrivals and removals of each of
// its HID interfaces, watched with inotify.
#include <map>
#include <memory>

#include "device_source.h"
#include "vbus.h"

class QSocketNotifier;

namespace corvane {

class VbusSource final : public DeviceSource {
public:
    VbusSource();
    ~VbusSource() override;
    std::vector<std::string> PresentUsbDevicePaths() override;
    int Watch(Listener listener) override;

    // The interface paths of a device, one per HID interface.
    static std::vector<std::string> interfacePaths(const vbus::Description &d);

private:
    void onReadable();
    void announce(std::uint32_t eventCode, const vbus::Description &d);

    std::string dir_;
    int inotify_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    Listener listener_;
    std::map<std::string, vbus::Description> plugged_;  // by name
};

}  // namespace corvane
