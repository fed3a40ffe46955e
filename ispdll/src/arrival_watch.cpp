#include "ispdll/src/arrival_watch.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <poll.h>
#include <string_view>
#include <sys/inotify.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "vbus/vbus.h"

namespace isp {
namespace {

// A description appears by rename; the folder itself may go.
constexpr std::uint32_t kBusEvents =
    IN_MOVED_TO | IN_CREATE | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW;

// A description's writer closing it: the device's process ended (killed,
// its description left behind and let go) or wrote it anew. Readers open
// descriptions read-only and are never seen.
constexpr std::uint32_t kDepartureEvents = IN_DELETE | IN_MOVED_FROM | IN_CLOSE_WRITE;

std::string recheckText() { return "looking again every " + std::to_string(ArrivalWatch::kRecheck.count()) + " ms"; }

}  // namespace

ArrivalWatch::ArrivalWatch(LookNotes *notes, bool departures, MakeInotify makeInotify)
    : notes_(notes), departures_(departures) {
    notes_->beginWait();
    std::string error;
    if (auto dir = vbus::directory(&error)) dir_ = *dir;
    else notes_->addWait("virtual bus: " + error + ": emulated controllers are not watched for");
    inotify_.reset(makeInotify ? makeInotify() : ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_)
        notes_->addWait(std::string("virtual bus: cannot watch for arrivals (inotify: ") + std::strerror(errno) +
                        "): " + recheckText());
    else if (!dir_.empty() && !watchBus())
        notes_->addWait("virtual bus: cannot watch " + dir_ + " (" + std::strerror(errno) + "): " + recheckText());
    udev_.reset(udev_new());
    if (udev_) monitor_.reset(udev_monitor_new_from_netlink(udev_.get(), "udev"));
    if (monitor_ && (udev_monitor_filter_add_match_subsystem_devtype(monitor_.get(), "hidraw", nullptr) < 0 ||
                     udev_monitor_enable_receiving(monitor_.get()) < 0))
        monitor_.reset();
    if (!monitor_) notes_->addWait("udev: no monitor for arriving controllers: " + recheckText());
}

ArrivalWatch::~ArrivalWatch() { notes_->endWait(); }

bool ArrivalWatch::watchBus() {
    if (!inotify_ || dir_.empty()) return false;
    watch_ = ::inotify_add_watch(inotify_.get(), dir_.c_str(), kBusEvents | (departures_ ? kDepartureEvents : 0u));
    return watch_ >= 0;
}

bool ArrivalWatch::drainBus() {
    alignas(inotify_event) char buffer[4096];
    bool arrived = false;
    ssize_t n;
    while ((n = posix::readSome(inotify_.get(), buffer, sizeof buffer)) > 0) {
        arrived = true;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            if (event->wd == watch_ && (event->mask & IN_CLOSE_WRITE) && event->len > 0) closedDescription(event->name);
            if (event->wd != watch_ || !(event->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF))) continue;
            // The folder went (or moved, and the watch went with it): watched
            // again by its name once it is back.
            ::inotify_rm_watch(inotify_.get(), watch_);
            watch_ = -1;
            notes_->addWait("virtual bus: " + dir_ + " went away: " + recheckText() + " until it is back");
        }
    }
    return arrived;
}

void ArrivalWatch::closedDescription(const std::string &file) {
    if (!vbus::deviceName(file)) return;
    auto d = vbus::readDescription(dir_ + "/" + file);
    if (!d || !d->held || d->pid <= 0) return;  // let go already: the next look sees it gone
    // Readable once the process has ended, after its files were let go.
    // One that has ended already (ESRCH) is for the next look to see.
    posix::UniqueFd ending(static_cast<int>(::syscall(SYS_pidfd_open, d->pid, 0)));
    if (ending) endings_.push_back(std::move(ending));
}

bool ArrivalWatch::wait(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        if (watch_ < 0 && watchBus()) return true;  // back: what came meanwhile is looked for
        std::vector<pollfd> p = {{watch_ >= 0 ? inotify_.get() : -1, POLLIN, 0},
                                 {monitor_ ? udev_monitor_get_fd(monitor_.get()) : -1, POLLIN, 0}};
        for (const auto &e : endings_) p.push_back({e.get(), POLLIN, 0});
        auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        if (blind()) left = std::min<std::chrono::milliseconds>(left, kRecheck);
        const int n = ::poll(p.data(), p.size(), static_cast<int>(std::min<long long>(left.count(), 60000)));
        if (n < 0 && errno != EINTR) return false;
        // Blind: time to look again, unless the deadline came first.
        if (n == 0 && blind()) return std::chrono::steady_clock::now() < deadline;
        if (n <= 0) continue;
        bool arrived = false;
        for (std::size_t i = p.size(); i-- > 2;)
            if (p[i].revents) {
                endings_.erase(endings_.begin() + static_cast<std::ptrdiff_t>(i - 2));
                arrived = true;
            }
        if (p[0].revents & POLLIN) arrived = drainBus();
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
