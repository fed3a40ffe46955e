#include "ispdll/src/arrival_watch.h"

#include <algorithm>
#include <cerrno>
#include <libudev.h>
#include <poll.h>
#include <string_view>
#include <sys/inotify.h>
#include <unistd.h>

#include "vbus/vbus.h"

namespace isp {

ArrivalWatch::ArrivalWatch() : ArrivalWatch(false) {}

ArrivalWatch::ArrivalWatch(bool departures) : departures_(departures) {
    if (auto dir = vbus::directory(nullptr)) {
        inotify_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        // A description appears by rename.
        if (inotify_ >= 0 &&
            ::inotify_add_watch(inotify_, dir->c_str(),
                                IN_MOVED_TO | IN_CREATE | (departures ? IN_DELETE | IN_MOVED_FROM : 0u)) < 0) {
            ::close(inotify_);
            inotify_ = -1;
        }
    }
    udev_ = udev_new();
    if (udev_) monitor_ = udev_monitor_new_from_netlink(udev_, "udev");
    if (monitor_ && (udev_monitor_filter_add_match_subsystem_devtype(monitor_, "hidraw", nullptr) < 0 ||
                     udev_monitor_enable_receiving(monitor_) < 0)) {
        udev_monitor_unref(monitor_);
        monitor_ = nullptr;
    }
}

ArrivalWatch::~ArrivalWatch() {
    if (inotify_ >= 0) ::close(inotify_);
    if (monitor_) udev_monitor_unref(monitor_);
    if (udev_) udev_unref(udev_);
}

bool ArrivalWatch::wait(std::chrono::steady_clock::time_point deadline) {
    pollfd p[2] = {{inotify_, POLLIN, 0}, {monitor_ ? udev_monitor_get_fd(monitor_) : -1, POLLIN, 0}};
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        bool arrived = false;
        if (p[0].revents & POLLIN) {
            char events[4096];
            while (::read(inotify_, events, sizeof events) > 0) arrived = true;
        }
        if (p[1].revents & POLLIN) {
            while (udev_device *dev = udev_monitor_receive_device(monitor_)) {
                const char *action = udev_device_get_action(dev);
                if (action &&
                    (std::string_view(action) == "add" || (departures_ && std::string_view(action) == "remove")))
                    arrived = true;
                udev_device_unref(dev);
            }
        }
        if (arrived) return true;
    }
}

}  // namespace isp
