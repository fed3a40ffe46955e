/*
 * Keeps a list of attached devices' ids and tells the host when one that isTarget accepts is
 * found, arrives or leaves. Start-up enumeration fills the list and posts a deferred connect,
 * which searches it later; once watching, arrivals add entries and removals take them out. The
 * same id may be listed more than once.
 */
#include "device/device_tracker.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace corvane {

std::string ErrorText(unsigned long code) {
    // strerrordesc_np takes an int and returns null for an unknown number; larger codes skip it,
    // and both cases go on to the numeric texts below.
    if (const char *text = code <= 0x7FFFFFFF ? ::strerrordesc_np(static_cast<int>(code)) : nullptr) {
        std::string s = text;
        if (s.size() > 1 && s.back() == '\n') {
            s.pop_back();
            if (!s.empty() && s.back() == '\r') s.pop_back();
        }
        return s;
    }
    char buf[48];
    // This range prints as the offset from 0x80040200: 0x80040205 gives "IDispatch error #5".
    if (code >= 0x80040201 && code <= 0x8004FFFF)
        std::snprintf(buf, sizeof buf, "IDispatch error #%d", static_cast<int>(code - 0x80040200));
    else std::snprintf(buf, sizeof buf, "Unknown error 0x%lX", code);
    return buf;
}

void DeviceTracker::EnumerateAttachedDevices() {
    for (const std::string &path : source_.PresentUsbDevicePaths()) {
        DeviceId id;
        try {
            ParseDevicePath(path, id.vendorId, id.productId);
        } catch (const InvalidArgument &failure) {
            // One unreadable path must not cost the rest of the start-up.
            host_.ReportFailure(failure);
            continue;
        }
        attached_.push_back(id);
    }
    host_.PostDeferredConnect();
}

bool DeviceTracker::RegisterDeviceNotifications() {
    const int error = source_.Watch(
        [this](std::uint32_t eventCode, const DeviceBroadcast &broadcast) { OnDeviceChange(eventCode, &broadcast); });
    if (error == 0) return true;
    host_.AppMessageBox("Can't register device notification: " + ErrorText(static_cast<unsigned long>(error)));
    return false;
}

void DeviceTracker::OnDeferredConnect() {
    host_.Pause(kDeferredConnectMs);
    // However many targets are listed, the host is told once.
    if (std::find_if(attached_.begin(), attached_.end(), isTarget) != attached_.end()) host_.ControllerFound();
}

void DeviceTracker::OnDeviceChange(std::uint32_t eventCode, const DeviceBroadcast *broadcast) {
    if (eventCode != DBT_DEVICEARRIVAL && eventCode != DBT_DEVICEREMOVECOMPLETE) return;
    if (broadcast && broadcast->deviceType == DBT_DEVTYP_DEVICEINTERFACE) OnDeviceInterfaceEvent(eventCode, *broadcast);
}

void DeviceTracker::OnDeviceInterfaceEvent(std::uint32_t eventCode, const DeviceBroadcast &broadcast) {
    // The first four characters are the \\?\ prefix, whatever they hold.
    const std::string path = broadcast.name.size() > 4 ? broadcast.name.substr(4) : std::string();
    DeviceId id;
    // Parsing comes before the list is touched, so a path that throws leaves attached_ as it was;
    // unlike at start-up, the exception goes on to the caller.
    ParseDevicePath(path, id.vendorId, id.productId);
    ToggleAttachedDevice(id, eventCode == DBT_DEVICEARRIVAL);
}

void DeviceTracker::ToggleAttachedDevice(const DeviceId &id, bool arrival) {
    if (!arrival) {
        // One removal takes out one equal entry: an id listed twice stays listed once. An unlisted
        // id changes nothing, and the host is not told.
        auto listed = std::find(attached_.begin(), attached_.end(), id);
        if (listed == attached_.end()) return;
        attached_.erase(listed);
        if (isTarget(id)) host_.ControllerLeft();
        return;
    }
    attached_.push_back(id);
    if (isTarget(id)) host_.ControllerArrived();
}

}  // namespace corvane
