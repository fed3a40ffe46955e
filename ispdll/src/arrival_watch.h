#pragma once
// Wakes a waiting caller when a controller may have arrived: a device plugged
// onto the virtual bus (inotify on its folder) or a hidraw node that udev has
// finished setting up (its monitor). Nothing polls.
#include <chrono>

struct udev;
struct udev_monitor;

namespace isp {

class ArrivalWatch {
public:
    ArrivalWatch();  // watches from here on
    // With departures, also wakes as a controller goes (unplugged cleanly).
    explicit ArrivalWatch(bool departures);
    ~ArrivalWatch();
    ArrivalWatch(const ArrivalWatch &) = delete;
    ArrivalWatch &operator=(const ArrivalWatch &) = delete;

    // Waits for an arrival; false once the deadline has passed first.
    bool wait(std::chrono::steady_clock::time_point deadline);

private:
    bool departures_ = false;
    int inotify_ = -1;
    udev *udev_ = nullptr;
    udev_monitor *monitor_ = nullptr;
};

}  // namespace isp
