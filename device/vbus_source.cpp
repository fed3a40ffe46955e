#include "vbus_source.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <unistd.h>

namespace corvane {

VbusSource::VbusSource() = default;

VbusSource::~VbusSource() {
    notifier_.reset();
    if (inotify_ >= 0) ::close(inotify_);
}

std::vector<std::string> VbusSource::PresentUsbDevicePaths() {
    std::vector<std::string> paths;
    auto dir = vbus::directory(nullptr);
    if (!dir) return paths;
    for (const auto &d : vbus::list(*dir)) paths.push_back(UsbDevicePath(d.vendorId, d.productId, d.serial));
    return paths;
}

std::vector<std::string> VbusSource::interfacePaths(const vbus::Description &d) {
    std::vector<std::string> paths;
    for (int i = 0; i < d.interfaces; ++i)
        paths.push_back(HidInterfacePath(d.vendorId, d.productId, i, d.name + "&" + std::to_string(i)));
    return paths;
}

int VbusSource::Watch(Listener listener) {
    auto dir = vbus::directory(nullptr);
    if (!dir) return EACCES;
    dir_ = *dir;
    inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (inotify_ < 0) return errno;
    if (::inotify_add_watch(inotify_, dir_.c_str(), IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE) < 0) return errno;
    listener_ = std::move(listener);
    for (const auto &d : vbus::list(dir_)) plugged_[d.name] = d;
    notifier_ = std::make_unique<QSocketNotifier>(inotify_, QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { onReadable(); });
    return 0;
}

void VbusSource::announce(std::uint32_t eventCode, const vbus::Description &d) {
    for (const auto &path : interfacePaths(d)) listener_(eventCode, {DBT_DEVTYP_DEVICEINTERFACE, path});
}

void VbusSource::onReadable() {
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(inotify_, buffer, sizeof buffer);
    for (ssize_t at = 0; at < n;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        const std::string file = event->len ? event->name : "";
        const auto device = vbus::deviceName(file);
        if (!device) continue;
        const std::string &name = *device;
        if (event->mask & IN_MOVED_TO) {
            auto d = vbus::readDescription(dir_ + "/" + file);
            if (!d) continue;
            auto previous = plugged_.find(name);
            if (previous != plugged_.end()) announce(DBT_DEVICEREMOVECOMPLETE, previous->second);
            plugged_[name] = *d;
            announce(DBT_DEVICEARRIVAL, *d);
        } else if (auto gone = plugged_.find(name); gone != plugged_.end()) {
            vbus::Description d = gone->second;
            plugged_.erase(gone);
            announce(DBT_DEVICEREMOVECOMPLETE, d);
        }
    }
}

}  // namespace corvane
