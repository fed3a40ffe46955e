#pragma once
// Emulated devices on the local virtual bus: each description file is one
// USB device; its appearing and going are arrivals and removals of each of
// its HID interfaces, watched with inotify. A device whose process dies
// without unplugging is removed as well: its process is watched through a
// pidfd.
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
    // Follows the process serving the device; false when it has ended.
    bool watchProcess(const vbus::Description &d);
    // Announces the removal of a plugged device, if it is one.
    void remove(const std::string &name);

    struct ProcessWatch;

    std::string dir_;
    int inotify_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    Listener listener_;
    std::map<std::string, vbus::Description> plugged_;  // by name
    std::map<std::string, std::unique_ptr<ProcessWatch>> processes_;  // by device name
};

}  // namespace corvane
