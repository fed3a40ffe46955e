#pragma once
// The list of attached devices, and the bootloader connection that follows
// the controller's arrivals.
#include <exception>
#include <string>
#include <vector>

#include "device_path.h"
#include "device_source.h"
#include "isp_library.h"

namespace corvane {

constexpr std::uint16_t TARGET_VENDOR_ID = 0x04D9;
constexpr std::uint16_t TARGET_PRODUCT_ID = 0x8022;

using AttachedDeviceList = std::vector<DeviceId>;

// What tracking needs of the window.
class TrackerHost {
public:
    virtual ~TrackerHost() = default;
    virtual void ShowControllerDetected() = 0;
    virtual void ShowControllerNotDetected() = 0;
    virtual void ResetStageLamps() = 0;
    // Queues the deferred connect for the event loop.
    virtual void PostDeferredConnect() = 0;
    // The application message box (caption: the application's title; warning icon).
    virtual void AppMessageBox(const std::string &text) = 0;
    // Shows a failure the way the event dispatch does, and goes on.
    virtual void ReportFailure(const std::exception &failure) = 0;
    virtual void Pause(int milliseconds) = 0;
};

// The text of an error code: the system's text, else the fallbacks.
std::string ErrorText(unsigned long code);

class DeviceTracker {
public:
    static constexpr int kDeferredConnectMs = 800;

    DeviceTracker(IspLibrary &library, DeviceSource &source, TrackerHost &host, bool &connected)
        : lib_(library), source_(source), host_(host), connected_(connected) {}

    void EnumerateAttachedDevices();
    bool RegisterDeviceNotifications();
    void OnDeferredConnect();
    void OnDeviceChange(std::uint32_t eventCode, const DeviceBroadcast *broadcast);
    void OnDeviceInterfaceEvent(std::uint32_t eventCode, const DeviceBroadcast &broadcast);
    void ToggleAttachedDevice(const DeviceId &id, bool arrival);

    const AttachedDeviceList &m_attachedDevices() const { return attached_; }

private:
    static bool isTarget(const DeviceId &id) {
        return id.vendorId == TARGET_VENDOR_ID && id.productId == TARGET_PRODUCT_ID;
    }
    void connect(bool resetLamps);

    IspLibrary &lib_;
    DeviceSource &source_;
    TrackerHost &host_;
    bool &connected_;
    AttachedDeviceList attached_;
};

}  // namespace corvane
