#pragma once
// Wakes a waiting caller when a controller may have arrived: a device plugged
// onto the virtual bus (inotify on its folder) or a hidraw node that udev has
// finished setting up (its monitor). Nothing polls.
#include <chrono>

#include "ispdll/shared/owners.h"
#include "ispdll/shared/posix_io.h"

namespace isp {

class ArrivalWatch {
public:
    ArrivalWatch();  // watches from here on
    // With departures, also wakes as a controller goes (unplugged cleanly).
    explicit ArrivalWatch(bool departures);

    // Waits for an arrival; false once the deadline has passed first.
    bool wait(std::chrono::steady_clock::time_point deadline);

private:
    bool departures_ = false;
    posix::UniqueFd inotify_;
    UdevPtr udev_;
    UdevMonitorPtr monitor_;
};

}  // namespace isp
