#pragma once
// Where the window learns of devices: the USB devices present at start, as
// interface paths in enumeration order, then one event per HID interface
// arrival or removal, each with its path.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace corvane {

constexpr std::uint32_t DBT_DEVICEARRIVAL = 0x8000;
constexpr std::uint32_t DBT_DEVICEREMOVECOMPLETE = 0x8004;
constexpr std::uint32_t DBT_DEVTYP_DEVICEINTERFACE = 5;

constexpr const char *kUsbDeviceClass = "{a5dcbf10-6530-11d2-901f-00c04fb951ed}";
constexpr const char *kHidInterfaceClass = "{4d1e55b2-f16f-11cf-88cb-001111000030}";

struct DeviceBroadcast {
    std::uint32_t deviceType = DBT_DEVTYP_DEVICEINTERFACE;
    std::string name;  // the interface path, with its \\?\ prefix
};

class DeviceSource {
public:
    using Listener = std::function<void(std::uint32_t eventCode, const DeviceBroadcast &broadcast)>;
    virtual ~DeviceSource() = default;
    virtual std::vector<std::string> PresentUsbDevicePaths() = 0;
    // Starts delivering events through the event loop. Returns 0, or the
    // errno of the step that failed (then nothing is delivered).
    virtual int Watch(Listener listener) = 0;
};

// \\?\usb#vid_XXXX&pid_YYYY#SERIAL#{usb class}; '#' in the serial becomes '_'.
std::string UsbDevicePath(std::uint16_t vendorId, std::uint16_t productId, const std::string &serial);
// \\?\hid#vid_XXXX&pid_YYYY&mi_NN#INSTANCE#{hid class}; likewise for '#'.
std::string HidInterfacePath(std::uint16_t vendorId, std::uint16_t productId, int interfaceNumber,
                             const std::string &instance);

}  // namespace corvane
