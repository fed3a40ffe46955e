/*
 * Lists the USB devices present through libudev, then turns hidraw add and remove events into
 * interface arrivals and removals. PresentUsbDevicePaths() builds device paths from sysfs
 * attributes, while events carry HID interface paths built from the hid parent's properties.
 * Watch() opens the monitor, fills known_ with the interfaces already there and leaves the rest to
 * onMonitorReadable(), which the Qt event loop calls. known_ ties the two kinds of event together:
 * a removal is announced with the path learned earlier, and not at all if none was learned.
 */
#include "device/udev_source.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace corvane {
namespace {

// An attribute's hex text, whole and within 16 bits; nullopt otherwise. Not
// the path parser's reading, which takes whatever strtoul takes: a device
// whose attributes are not clean hex gets no path at all.
std::optional<std::uint16_t> hex16(const char *text) {
    if (!text || !*text) return std::nullopt;
    char *end = nullptr;
    unsigned long v = std::strtoul(text, &end, 16);
    // strtoul stops at the first character it cannot use, so "04d9" leaves end on the terminator,
    // while "04d9x" leaves it on the x and is refused. "104d9" parses whole but exceeds 16 bits.
    if (*end || v > 0xFFFF) return std::nullopt;
    return static_cast<std::uint16_t>(v);
}

// Calls `visit` with each device of the enumeration, in udev's order.
template <typename Visit>
void forEach(udev *u, const char *subsystem, const char *devtype, Visit visit) {
    UdevEnumeratePtr e(udev_enumerate_new(u));
    if (!e) return;
    udev_enumerate_add_match_subsystem(e.get(), subsystem);
    if (devtype) udev_enumerate_add_match_property(e.get(), "DEVTYPE", devtype);
    udev_enumerate_scan_devices(e.get());
    udev_list_entry *entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(e.get())) {
        // The entry's name is the syspath. A device that went away after the scan gives null and
        // is skipped; the others are released after their visit, so a visitor must not keep the
        // pointer.
        UdevDevicePtr d(udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
        if (d) visit(d.get());
    }
}

}  // namespace

std::optional<std::string> UsbPathFromAttributes(const char *idVendor, const char *idProduct, const char *serial,
                                                 const char *sysname) {
    auto vendor = hex16(idVendor), product = hex16(idProduct);
    if (!vendor || !product) return std::nullopt;
    return UsbDevicePath(*vendor, *product, serial && *serial ? serial : (sysname ? sysname : ""));
}

std::optional<std::string> HidPathFromProperties(const char *hidId, const char *interfaceNumber, const char *instance) {
    unsigned bus = 0, vendor = 0, product = 0;
    // "0003:000004D9:00008022" gives vendor 0x04D9 and product 0x8022. The bus number is read only
    // to get past it.
    if (!hidId || std::sscanf(hidId, "%x:%x:%x", &bus, &vendor, &product) != 3) return std::nullopt;
    // A missing or malformed interface number counts as interface 0; unlike bad ids, it does not
    // cost the device its path.
    auto number = hex16(interfaceNumber);
    return HidInterfacePath(static_cast<std::uint16_t>(vendor), static_cast<std::uint16_t>(product),
                            number ? *number : 0, instance ? instance : "");
}

UdevSource::UdevSource() : udev_(udev_new()) {}

UdevSource::~UdevSource() = default;

std::vector<std::string> UdevSource::PresentUsbDevicePaths() {
    std::vector<std::string> paths;
    if (!udev_) return paths;
    forEach(udev_.get(), "usb", "usb_device", [&](udev_device *d) {
        if (auto path = UsbPathFromAttributes(udev_device_get_sysattr_value(d, "idVendor"),
                                              udev_device_get_sysattr_value(d, "idProduct"),
                                              udev_device_get_sysattr_value(d, "serial"), udev_device_get_sysname(d)))
            paths.push_back(*path);
    });
    return paths;
}

std::optional<std::string> UdevSource::hidPath(udev_device *hidraw) const {
    // Parents found this way belong to the child device, so they are not put in an owner that
    // would unreference them.
    udev_device *hid = udev_device_get_parent_with_subsystem_devtype(hidraw, "hid", nullptr);
    if (!hid) return std::nullopt;
    udev_device *intf = udev_device_get_parent_with_subsystem_devtype(hidraw, "usb", "usb_interface");
    return HidPathFromProperties(udev_device_get_property_value(hid, "HID_ID"),
                                 intf ? udev_device_get_sysattr_value(intf, "bInterfaceNumber") : nullptr,
                                 udev_device_get_sysname(hid));
}

void UdevSource::remember(udev_device *hidraw) {
    if (auto path = hidPath(hidraw)) known_[udev_device_get_syspath(hidraw)] = *path;
}

int UdevSource::Watch(Listener listener) {
    // The fallback code keeps a failure from returning 0, which the caller would read as success.
    if (!udev_) return errno ? errno : ENOMEM;
    monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
    if (!monitor_) return errno ? errno : EPROTONOSUPPORT;
    int rc = udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "hidraw", nullptr);
    // Receiving starts after the filter is set and before the listing below, so a device plugged
    // in during the listing waits on the socket instead of being missed.
    if (rc >= 0) rc = udev_monitor_enable_receiving(monitor_.get());
    // libudev returns negative errno values; callers of Watch() get the positive form.
    if (rc < 0) return -rc;
    listener_ = std::move(listener);
    // A removed device can no longer be asked for its ids: learn them now.
    forEach(udev_.get(), "hidraw", nullptr, [this](udev_device *d) { remember(d); });
    notifier_ = std::make_unique<QSocketNotifier>(udev_monitor_get_fd(monitor_.get()), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { onMonitorReadable(); });
    return 0;
}

void UdevSource::onMonitorReadable() {
    // Takes one device per activation. If more are queued the socket stays readable and the
    // notifier fires again.
    UdevDevicePtr d(udev_monitor_receive_device(monitor_.get()));
    if (!d) return;
    const char *action = udev_device_get_action(d.get());
    const std::string syspath = udev_device_get_syspath(d.get());
    if (action && std::strcmp(action, "add") == 0) {
        remember(d.get());
        auto known = known_.find(syspath);
        if (known != known_.end()) listener_(DBT_DEVICEARRIVAL, {DBT_DEVTYP_DEVICEINTERFACE, known->second});
    } else if (action && std::strcmp(action, "remove") == 0) {
        auto known = known_.find(syspath);
        if (known == known_.end()) return;
        // The path is copied because erasing the entry destroys it, and the entry goes first so
        // that known_ is up to date when the listener runs.
        std::string path = known->second;
        known_.erase(known);
        listener_(DBT_DEVICEREMOVECOMPLETE, {DBT_DEVTYP_DEVICEINTERFACE, path});
    }
}

}  // namespace corvane
