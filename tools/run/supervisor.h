#pragma once
// The one loop every flash of a run goes through, one controller, a gang
// and the station alike: it starts each flash (in a thread of its own or in
// a worker process, chosen in one place: launch()), reads its events, keeps
// a bound on how many run at once, counts the stop signals and passes them
// on, names a worker that is stopped or silent once told to stop and kills
// it at the next signal (or at a bound), and explains a worker that died by
// the last event it sent. The policy (what to take next, what to do with an
// event and a result, what a stop signal stops) is the caller's.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <thread>
#include <vector>

#include "posix/io.h"
#include "tools/run/events.h"
#include "tools/run/run_image.h"

namespace tools {

// A process of corvane-cli started with exec: args follow the program's
// name; its stdout is the pipe returned; keep are its descriptors 3, 4, ...
// in order. It starts in a process group of its own (a terminal's
// Ctrl-C reaches the caller alone, which decides), with the signal mask of
// the caller and the stop signals' handling at their defaults.
struct Started {
    pid_t pid = -1;
    isp::posix::UniqueFd out;
    std::string error;  // why it could not be started, when pid is -1
};
Started startSelf(const std::vector<std::string> &args, const std::vector<int> &keep = {});

// Where a flash runs: a thread of this process with a library session of
// its own (no process started), or a worker process of its own, started
// with exec (one that crashes, hangs or is killed takes no other with it).
enum class Isolation { Thread, Process };

// The one choice between them, made for isolation alone: the station runs
// unattended for hours, and each of its flashes is a worker it can kill or
// lose without the others; a run of chosen controllers is attended and
// bounded, and its flashes are threads, each ended by its session's own
// bounds, unless flash --isolate asks for workers.
inline Isolation isolationFor(bool isolate) { return isolate ? Isolation::Process : Isolation::Thread; }

class Supervisor {
public:
    using Clock = std::chrono::steady_clock;
    // A controller to flash, with the caller's id for it, and the sealed
    // images it gets when not the run's (none), one for each board (the
    // worker flashes the one for the controller's): the caller keeps them
    // open until that flash is done.
    struct Take {
        Controller controller;
        std::size_t id = 0;
        BoardImages images{};
    };
    // How a worker that would not end was ended.
    enum class Killed { No, Stopped, Silent, AtSignal };
    struct Flash {
        std::size_t id = 0;  // the caller's, from Take
        Controller controller;
        Clock::time_point started;
        pid_t pid = -1;                          // Process: the worker, until reaped
        std::thread thread;                      // Thread: the flash, until joined
        std::shared_ptr<std::atomic<int>> stop;  // Thread: the stop signal passed on
        bool running = false;                    // under way: its pipe is open
        isp::posix::UniqueFd pipe;
        std::string pending;
        bool taken = false;
        std::optional<isp_firmware_info> held;  // what the controller held, once taken
        std::string stage;                      // the last stage begun, "" before any
        int percent = 0;                        // of that stage
        bool ended = false;                     // that stage ended
        bool reported = false;                  // its result came
        bool named = false;                     // said to be stopped or silent
        Killed killed = Killed::No;
        Outcome outcome;
    };
    struct Policy {
        // The next controller to flash, asked while fewer than the bound are
        // under way and no stop signal came; nullopt when none waits now.
        std::function<std::optional<Take>()> next;
        // Each event as it comes, with its line as it was written; the
        // result of a worker that died or could not start, as the
        // supervisor writes it in its stead.
        std::function<void(const Flash &, const Event &, const std::string &line)> event;
        // Once for each flash, with its outcome, its worker reaped.
        std::function<void(const Flash &)> done;
        // A descriptor of the caller's own to wait on as well (-1: none),
        // and what to do once it is ready (the station's watch).
        std::function<int()> source;
        std::function<void()> ready;
        // Whether more may come while none is under way; the run ends when
        // none is and none may.
        std::function<bool()> more;
        // Each stop signal, with how many came so far.
        std::function<void(int count)> stopped;
        // A sentence for people (a worker named, an abort begun).
        std::function<void(const std::string &)> say;
        // After each round, once what came was taken in.
        std::function<void()> drawn;
        // The stop signal that passes the stop on to the flashes under way
        // (1: the first; the station's first only stops taking more). The
        // next one kills what is still there.
        int abortAt = 1;
        // Whether a flash done stays in flashes() (the gang's bars).
        bool keepDone = false;
    };

    // image: the descriptor of the run's sealed image, which a worker gets
    // as its descriptor 3; allowOlder as flash --allow-older.
    Supervisor(Isolation isolation, int image, bool allowOlder, std::size_t atOnce = kAtOnce)
        : isolation_(isolation), image_(image), allowOlder_(allowOlder), atOnce_(atOnce) {}
    ~Supervisor();
    Supervisor(const Supervisor &) = delete;
    Supervisor &operator=(const Supervisor &) = delete;

    // Runs until nothing is under way and the policy wants no more.
    void run(const Policy &policy);

    std::size_t underWay() const;
    const std::vector<std::unique_ptr<Flash>> &flashes() const { return flashes_; }

    // Flashes at once at most, by default: past any gang of the bench.
    static constexpr std::size_t kAtOnce = 64;
    // How long flashes told to stop have to end before they are killed.
    static constexpr std::chrono::seconds kStopBound{10};

private:
    void launch(const Take &t);
    void onStop(const Policy &p, int count);
    void forward(int sig);
    void kill(Killed why);
    void read(const Policy &p, Flash &f);
    void finish(const Policy &p, Flash &f);

    Isolation isolation_;
    int image_;
    bool allowOlder_;
    std::size_t atOnce_;
    std::vector<std::unique_ptr<Flash>> flashes_;
    int signals_ = 0;  // stop signals taken in
    std::optional<Clock::time_point> killAt_;
};

// What a worker that ended without its result leaves on the controller, by
// the last event it sent; waitStatus is waitpid()'s.
Outcome deathOf(const Supervisor::Flash &f, int waitStatus);

}  // namespace tools
