#pragma once
// Real USB devices through libudev: the usb_device list at start, then
// hidraw arrivals and removals from udev's own event source (so an arrival
// is seen only once the rules, and with them access rights, are applied).
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "device/device_source.h"
#include "device/udev_owners.h"

class QSocketNotifier;

namespace corvane {

// The USB device path from a usb_device's attributes: idVendor and idProduct
// as hex text; the serial, or (when the device has none) its sysname.
std::optional<std::string> UsbPathFromAttributes(const char *idVendor, const char *idProduct, const char *serial,
                                                 const char *sysname);
// The HID interface path from the hid parent's HID_ID ("0003:000004D9:00008022"),
// the USB interface's bInterfaceNumber (hex text) and the hid device's sysname.
std::optional<std::string> HidPathFromProperties(const char *hidId, const char *interfaceNumber, const char *instance);

class UdevSource final : public DeviceSource {
public:
    UdevSource();
    ~UdevSource() override;
    std::vector<std::string> PresentUsbDevicePaths() override;
    int Watch(Listener listener) override;

private:
    std::optional<std::string> hidPath(udev_device *hidraw) const;
    void remember(udev_device *hidraw);
    void onMonitorReadable();

    UdevPtr udev_;
    UdevMonitorPtr monitor_;
    std::unique_ptr<QSocketNotifier> notifier_;  // on monitor_, so destroyed before it
    Listener listener_;
    std::map<std::string, std::string> known_;  // hidraw syspath -> its interface path
};

}  // namespace corvane
