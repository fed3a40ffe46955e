#pragma once
// The list of attached devices, kept from the start-up enumeration and the
// arrivals and removals after it; tells its host when the controller enters
// or leaves the list.
#include <exception>
#include <string>
#include <vector>

#include "device/device_path.h"
#include "device/device_source.h"
#include "protocol/device.h"

namespace corvane {

constexpr std::uint16_t TARGET_VENDOR_ID = isp::device::kVendorId;
constexpr std::uint16_t TARGET_PRODUCT_ID = isp::device::kProductId;

using AttachedDeviceList = std::vector<DeviceId>;

// What tracking needs of the window.
class TrackerHost {
public:
    virtual ~TrackerHost() = default;
    // The controller entered the list by an arrival.
    virtual void ControllerArrived() = 0;
    // The controller left the list.
    virtual void ControllerLeft() = 0;
    // The deferred connect found the controller listed.
    virtual void ControllerFound() = 0;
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

    DeviceTracker(DeviceSource &source, TrackerHost &host) : source_(source), host_(host) {}

    void EnumerateAttachedDevices();
    bool RegisterDeviceNotifications();
    void OnDeferredConnect();
    void OnDeviceChange(std::uint32_t eventCode, const DeviceBroadcast *broadcast);
    void OnDeviceInterfaceEvent(std::uint32_t eventCode, const DeviceBroadcast &broadcast);
    void ToggleAttachedDevice(const DeviceId &id, bool arrival);

    const AttachedDeviceList &attachedDevices() const { return attached_; }

private:
    static bool isTarget(const DeviceId &id) {
        return id.vendorId == TARGET_VENDOR_ID && id.productId == TARGET_PRODUCT_ID;
    }

    DeviceSource &source_;
    TrackerHost &host_;
    AttachedDeviceList attached_;
};

}  // namespace corvane
