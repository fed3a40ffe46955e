#include "vbus_source.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstring>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvane {

// A pidfd becomes readable when its process ends.
struct VbusSource::ProcessWatch {
    int pidfd;
    QSocketNotifier *notifier;  // deleted later: it may be the sender of the call ending it
    ~ProcessWatch() {
        notifier->setEnabled(false);
        notifier->deleteLater();
        ::close(pidfd);
    }
};

VbusSource::VbusSource() = default;

VbusSource::~VbusSource() {
    processes_.clear();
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
    for (const auto &d : vbus::list(dir_))
        if (watchProcess(d)) plugged_[d.name] = d;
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
            remove(name);  // a description rewritten: the device it described goes first
            if (!watchProcess(*d)) continue;
            plugged_[name] = *d;
            announce(DBT_DEVICEARRIVAL, *d);
        } else {
            remove(name);
        }
    }
}

bool VbusSource::watchProcess(const vbus::Description &d) {
    processes_.erase(d.name);
    if (d.pid <= 0) return true;
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, d.pid, 0));
    if (pidfd < 0) return errno != ESRCH;  // not watchable here: the description's word stands
    auto *notifier = new QSocketNotifier(pidfd, QSocketNotifier::Read);
    QObject::connect(notifier, &QSocketNotifier::activated, [this, name = d.name] { remove(name); });
    processes_[d.name].reset(new ProcessWatch{pidfd, notifier});
    return true;
}

void VbusSource::remove(const std::string &name) {
    processes_.erase(name);
    auto gone = plugged_.find(name);
    if (gone == plugged_.end()) return;
    vbus::Description d = gone->second;
    plugged_.erase(gone);
    announce(DBT_DEVICEREMOVECOMPLETE, d);
}

}  // namespace corvane
