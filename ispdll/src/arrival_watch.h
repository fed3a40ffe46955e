#pragma once
// Wakes a waiting caller when a controller may have arrived: a device plugged
// onto the virtual bus (inotify on its folder) or a hidraw node that udev has
// finished setting up (its monitor). Nothing polls while both are watched.
// A watch that cannot be had (no inotify instance left, no udev monitor), or
// a bus folder that goes away, is never waited on blind: the caller is then
// woken every kRecheck to look again, the bus folder is watched again as
// soon as it is back, and a wait note (LookNotes) says so.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ispdll/src/look_notes.h"
#include "ispdll/src/owners.h"
#include "posix/io.h"

namespace isp {

class ArrivalWatch {
public:
    // How the watch gets its inotify instance: inotify_init1(), unless a
    // test takes it away (-1 with errno set).
    using MakeInotify = int (*)();
    static constexpr std::chrono::milliseconds kRecheck{250};

    // Watches from here on; with departures, also wakes as a controller goes:
    // unplugged cleanly (its description removed) or its process ended
    // without unplugging (killed: its description stays, let go). What it
    // has to do without goes to *notes, a record that outlives the watch.
    explicit ArrivalWatch(LookNotes *notes, bool departures = false, MakeInotify makeInotify = nullptr);
    ~ArrivalWatch();
    ArrivalWatch(const ArrivalWatch &) = delete;
    ArrivalWatch &operator=(const ArrivalWatch &) = delete;

    // Waits until a controller may have arrived (true: look again), or
    // until the deadline has passed first (false).
    bool wait(std::chrono::steady_clock::time_point deadline);
    // True while something is not watched and the caller is woken on a timer.
    bool blind() const { return watch_ < 0 || !monitor_; }
    bool watchesBus() const { return watch_ >= 0; }

private:
    bool watchBus();
    bool drainBus();  // true when something may have arrived or gone
    // A description its writer closed: the process ended, or wrote it anew.
    void closedDescription(const std::string &file);

    LookNotes *notes_;
    bool departures_ = false;
    posix::UniqueFd inotify_;
    int watch_ = -1;
    std::string dir_;
    UdevPtr udev_;
    UdevMonitorPtr monitor_;
    // The processes whose description was closed while its lock still read
    // held: the kernel tells of the close a moment before it lets go of the
    // lock. Each wakes the wait once the process has ended.
    std::vector<posix::UniqueFd> endings_;
};

}  // namespace isp
