#pragma once
// The parent's side of the workers (tools/worker.h): starts corvane-cli
// itself anew for each controller, reads its events, draws the terminal's
// bars, passes stop signals on, and explains a worker that died by the last
// event it sent. The gang (several controllers at once) and the station
// (each as it comes) both flash through it.
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

#include "posix/io.h"
#include "tools/events.h"

namespace tools {

// A process of corvane-cli started with exec: args follow the program's
// name; its stdout is the pipe returned; keep, when not -1, is its
// descriptor 3. It starts in a process group of its own (a terminal's
// Ctrl-C reaches the caller alone, which decides), with the signal mask of
// the caller and the stop signals' handling at their defaults.
struct Started {
    pid_t pid = -1;
    isp::posix::UniqueFd out;
    std::string error;  // why it could not be started, when pid is -1
};
Started startSelf(const std::vector<std::string> &args, int keep = -1);

class Supervisor {
public:
    struct Flash {
        std::size_t id = 0;  // in the order started, from 0
        Controller controller;
        pid_t pid = -1;
        isp::posix::UniqueFd pipe;
        std::string pending;
        bool taken = false;
        std::optional<isp_firmware_info> held;  // what the controller held, once taken
        std::string stage;      // the last stage begun, "" before any
        int percent = 0;        // of that stage
        bool ended = false;     // that stage ended
        bool reported = false;  // its result came
        Outcome outcome;
    };
    struct Listener {
        // Each event as it comes, with its line as the worker wrote it; the
        // result of a worker that died or could not start, as the
        // supervisor writes it in its stead.
        std::function<void(const Flash &, const Event &, const std::string &line)> event;
        // Once for each flash, with its outcome, its worker reaped.
        std::function<void(const Flash &)> done;
    };

    // allowOlder: the workers take a file older than what a controller
    // holds (flash --allow-older).
    explicit Supervisor(Listener listener, bool allowOlder = false)
        : listener_(std::move(listener)), allowOlder_(allowOlder) {}
    ~Supervisor();

    // Starts a worker flashing file into c; a worker that cannot be started
    // is done at once. keep as for startSelf (file may name /proc/self/fd/3).
    void start(const std::string &file, const Controller &c, int keep = -1);

    std::size_t underWay() const;
    // Sends sig to every worker under way.
    void forward(int sig) const;
    // A descriptor to wait on for each worker under way, appended to fds.
    void watch(std::vector<pollfd> &fds) const;
    // Reads those of fds[from...] (as watch() appended them) that are ready.
    void take(const std::vector<pollfd> &fds, std::size_t from);
    // Drops the flashes done (the station's; the gang keeps them for its bars).
    void forgetDone();

    // One line per flash, "LABEL STAGE [####    ]  42%", for a terminal; again
    // moves back up over the lines drawn before.
    std::string bars(bool again) const;

private:
    void read(Flash &f);
    void finish(Flash &f);

    Listener listener_;
    bool allowOlder_ = false;
    std::vector<std::unique_ptr<Flash>> flashes_;
    std::size_t started_ = 0;
};

// What a worker that ended without its result leaves on the controller, by
// the last event it sent; waitStatus is waitpid()'s.
Outcome deathOf(const Supervisor::Flash &f, int waitStatus);

}  // namespace tools
