#include "ispdll/src/arrival_watch.h"

#include <algorithm>
#include <cerrno>
#include <poll.h>
#include <string_view>
#include <sys/inotify.h>
#include <unistd.h>

#include "vbus/vbus.h"

namespace isp {

ArrivalWatch::ArrivalWatch() : ArrivalWatch(false) {}

ArrivalWatch::ArrivalWatch(bool departures) : departures_(departures) {
    if (auto dir = vbus::directory(nullptr)) {
        inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
        // A description appears by rename.
        if (inotify_ &&
            ::inotify_add_watch(inotify_.get(), dir->c_str(),
                                IN_MOVED_TO | IN_CREATE | (departures ? IN_DELETE | IN_MOVED_FROM : 0u)) < 0)
            inotify_.reset();
    }
    udev_.reset(udev_new());
    if (udev_) monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
    if (monitor_ && (udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "hidraw", nullptr) < 0 ||
                     udev_monitor_enable_receiving(monitor_.get()) < 0))
        monitor_.reset();
}

bool ArrivalWatch::wait(std::chrono::steady_clock::time_point deadline) {
    pollfd p[2] = {{inotify_.get(), POLLIN, 0}, {monitor_ ? udev_monitor_get_fd(monitor_.get()) : -1, POLLIN, 0}};
    for (;;) {
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        int n = ::poll(p, 2, static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (n < 0 && errno != EINTR) return false;
        if (n <= 0) continue;
        bool arrived = false;
        if (p[0].revents & POLLIN) {
            char events[4096];
            while (::read(inotify_.get(), events, sizeof events) > 0) arrived = true;
        }
        if (p[1].revents & POLLIN) {
            while (UdevDevicePtr dev{udev_monitor_receive_device(monitor_.get())}) {
                const char *action = udev_device_get_action(dev.get());
                if (action &&
                    (std::string_view(action) == "add" || (departures_ && std::string_view(action) == "remove")))
                    arrived = true;
            }
        }
        if (arrived) return true;
    }
}

}  // namespace isp
