/*
 * Presents the devices described by files in the bus folder as HID arrivals and removals, using
 * one inotify descriptor and a pidfd per serving process. arm() puts the single watch either on
 * the bus folder, with dir_ set, or on the folder above the first missing level, with awaited_
 * set; onReadable() tells the two apart by dir_. An arrival passes watchProcess() before it enters
 * plugged_ and is announced. Every removal goes through remove(), which announces only what
 * plugged_ still holds, so a device whose file and process both go is reported once.
 */
#include "device/vbus_source.h"

#include <QSocketNotifier>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace corvane {
namespace {

// Creating or writing a file in the bus folder raises nothing here: a description counts once it
// is moved into place, and ends when it is moved out or deleted.
constexpr std::uint32_t kBusEvents = IN_MOVED_TO | IN_MOVED_FROM | IN_DELETE;
constexpr std::uint32_t kLevelEvents = IN_CREATE | IN_MOVED_TO;

int complain(int error, const std::string &what) {
    std::fprintf(stderr, "corvane: virtual bus: %s: emulated controllers will not appear\n", what.c_str());
    return error;
}

bool sameDevice(const vbus::Description &a, const vbus::Description &b) {
    // The pid is compared too, so the same description served by a new process is a new device.
    // Names are left out because the caller looks the entry up by name.
    return a.vendorId == b.vendorId && a.productId == b.productId && a.serial == b.serial &&
           a.interfaces == b.interfaces && a.hasSocket == b.hasSocket && a.pid == b.pid;
}

std::string parentOf(const std::string &path) {
    const auto slash = path.find_last_of('/');
    // "/a/b" gives "/a"; "/a" and a path without a slash both give "/".
    return slash == 0 || slash == std::string::npos ? "/" : path.substr(0, slash);
}

}  // namespace

// A pidfd becomes readable when its process ends.
struct VbusSource::ProcessWatch {
    isp::posix::UniqueFd pidfd;
    QSocketNotifier *notifier;  // deleted later: it may be the sender of the call ending it
    ~ProcessWatch() {
        // Disabled at once because the deletion comes later, while pidfd closes as soon as this
        // body ends.
        notifier->setEnabled(false);
        notifier->deleteLater();
    }
};

VbusSource::VbusSource() = default;

VbusSource::~VbusSource() {
    // Both kinds of notifier end here, before the descriptors they listen on close. The destructor
    // has to be defined where ProcessWatch is a complete type.
    processes_.clear();
    notifier_.reset();
}

std::vector<std::string> VbusSource::PresentUsbDevicePaths() {
    std::vector<std::string> paths;
    auto dir = vbus::existingDirectory(nullptr);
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
    // Non-blocking, so that the read in onReadable() cannot stall the event loop.
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_) return complain(errno, std::string("inotify: ") + std::strerror(errno));
    listener_ = std::move(listener);
    // Devices already on the bus were listed at start: not announced again.
    if (int error = arm(false)) return error;
    notifier_ = std::make_unique<QSocketNotifier>(inotify_.get(), QSocketNotifier::Read);
    QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { onReadable(); });
    return 0;
}

// Watches the bus folder if it is there, else the level above the first
// missing one. Devices found on a newly watched bus arrive.
int VbusSource::arm(bool announceFound) {
    // Events already queued for the old watch still carry its number; onReadable() drops them by
    // comparing it with watch_.
    if (watch_ >= 0) ::inotify_rm_watch(inotify_.get(), watch_);
    watch_ = -1;
    dir_.clear();
    awaited_.clear();
    std::string error;
    if (auto dir = vbus::existingDirectory(&error)) {
        // Watching starts before the listing, so a device that appears in between is not missed.
        // If it is both listed and reported, onBusEvent() finds it unchanged in plugged_ and
        // ignores the event.
        watch_ = ::inotify_add_watch(inotify_.get(), dir->c_str(), kBusEvents);
        if (watch_ < 0) return complain(errno, "watch " + *dir + ": " + std::strerror(errno));
        dir_ = *dir;
        for (const auto &d : vbus::list(dir_)) {
            // A device already plugged keeps its process watch, as the second test is not reached.
            // One whose process has ended is left out.
            if (plugged_.count(d.name) || !watchProcess(d)) continue;
            plugged_[d.name] = d;
            if (announceFound) announce(DBT_DEVICEARRIVAL, d);
        }
        return 0;
    }
    if (!error.empty()) return complain(EACCES, error);
    for (const auto &level : vbus::directoryLevels()) {
        if (::access(level.c_str(), F_OK) == 0) continue;
        // If "/a" exists and "/a/b" does not, the watch goes on "/a" and awaited_ becomes "b".
        const std::string above = parentOf(level);
        watch_ = ::inotify_add_watch(inotify_.get(), above.c_str(), kLevelEvents | IN_ONLYDIR);
        if (watch_ < 0) return complain(errno, "watch " + above + ": " + std::strerror(errno));
        awaited_ = level.substr(level.find_last_of('/') + 1);
        // It may have appeared before the watch took hold.
        if (::access(level.c_str(), F_OK) == 0) return arm(announceFound);
        return 0;
    }
    return arm(announceFound);  // appeared between the two looks
}

void VbusSource::announce(std::uint32_t eventCode, const vbus::Description &d) {
    for (const auto &path : interfacePaths(d)) listener_(eventCode, {DBT_DEVTYP_DEVICEINTERFACE, path});
}

void VbusSource::onReadable() {
    alignas(inotify_event) char buffer[4096];
    const ssize_t n = ::read(inotify_.get(), buffer, sizeof buffer);
    bool rearm = false;
    for (ssize_t at = 0; at < n;) {
        const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
        // The step includes the name's padding, and is taken before the tests below so that a
        // skipped event still moves the loop on. A failed read gives -1 and the loop does not run.
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        if (event->wd != watch_) continue;  // from a watch already given up
        if (event->mask & IN_IGNORED) {
            // The bus folder, or the level we waited on, went away.
            watch_ = -1;
            removeAll();
            rearm = true;
        } else if (dir_.empty()) {
            rearm = rearm || (event->len && awaited_ == event->name);
        } else {
            onBusEvent(*event);
        }
    }
    // Done once, after the whole buffer, because arm() replaces the watch_ and dir_ that the loop
    // compares against.
    if (rearm) arm(true);
}

void VbusSource::onBusEvent(const inotify_event &event) {
    const std::string file = event.len ? event.name : "";
    const auto device = vbus::deviceName(file);
    if (!device) return;
    const std::string &name = *device;
    if (!(event.mask & IN_MOVED_TO)) return remove(name);
    auto d = vbus::readDescription(dir_ + "/" + file);
    if (!d || !d->held) return;  // no description, or one its device left behind
    auto listed = plugged_.find(name);
    if (listed != plugged_.end() && sameDevice(listed->second, *d)) return;  // found by listing the bus
    remove(name);  // a description rewritten: the device it described goes first
    if (!watchProcess(*d)) return;
    plugged_[name] = *d;
    announce(DBT_DEVICEARRIVAL, *d);
}

bool VbusSource::watchProcess(const vbus::Description &d) {
    processes_.erase(d.name);
    if (d.pid <= 0) return true;
    isp::posix::UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, d.pid, 0)));
    // ESRCH means the process is already gone, so the device is refused. After other failures it
    // is accepted without a watch.
    if (!pidfd) return errno != ESRCH;  // not watchable here: the description's word stands
    auto *notifier = new QSocketNotifier(pidfd.get(), QSocketNotifier::Read);
    // The name is captured by value since the description may not outlive this call. remove()
    // destroys the watch during the signal, but the notifier, and with it this captured name,
    // lasts until its deferred deletion.
    QObject::connect(notifier, &QSocketNotifier::activated, [this, name = d.name] { remove(name); });
    processes_[d.name].reset(new ProcessWatch{std::move(pidfd), notifier});
    return true;
}

void VbusSource::remove(const std::string &name) {
    processes_.erase(name);
    auto gone = plugged_.find(name);
    if (gone == plugged_.end()) return;
    // Copied because the announcement follows the erase. From removeAll() the name is the key of
    // this very entry, so it must not be used after the erase either.
    vbus::Description d = gone->second;
    plugged_.erase(gone);
    announce(DBT_DEVICEREMOVECOMPLETE, d);
}

void VbusSource::removeAll() {
    while (!plugged_.empty()) remove(plugged_.begin()->first);
}

}  // namespace corvane
