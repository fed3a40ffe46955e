#pragma once
// Emulated devices on the local virtual bus: each description file is one
// USB device; its appearing and going are arrivals and removals of each of
// its HID interfaces, watched with inotify. A device whose process dies
// without unplugging is removed as well: its process is watched through a
// pidfd. The bus folder is never made here: while it is missing, the level
// above the first missing one is watched for it to appear.
#include <map>
#include <memory>

#include "device/device_source.h"
#include "posix/io.h"
#include "vbus/vbus.h"

class QSocketNotifier;
struct inotify_event;

namespace corvane {

class VbusSource final : public DeviceSource {
public:
    VbusSource();
    ~VbusSource() override;
    std::vector<std::string> PresentUsbDevicePaths() override;
    // A bus that cannot be watched is reported on stderr, with its errno
    // returned; emulated devices then do not appear.
    int Watch(Listener listener) override;

    // The interface paths of a device, one per HID interface.
    static std::vector<std::string> interfacePaths(const vbus::Description &d);

private:
    int arm(bool announceFound);
    void onReadable();
    void onBusEvent(const inotify_event &event);
    void announce(std::uint32_t eventCode, const vbus::Description &d);
    // Follows the process serving the device; false when it has ended.
    bool watchProcess(const vbus::Description &d);
    // Announces the removal of a plugged device, if it is one.
    void remove(const std::string &name);
    void removeAll();

    struct ProcessWatch;

    std::string dir_;  // the bus folder, once it is watched
    isp::posix::UniqueFd inotify_;
    int watch_ = -1;       // on the bus folder, or on the level above the first missing one
    std::string awaited_;  // the name of that missing level
    std::unique_ptr<QSocketNotifier> notifier_;
    Listener listener_;
    std::map<std::string, vbus::Description> plugged_;                // by name
    std::map<std::string, std::unique_ptr<ProcessWatch>> processes_;  // by device name
};

}  // namespace corvane
