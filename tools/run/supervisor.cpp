#include "tools/run/supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ispdll.h"
#include "program/stop_signals.h"
#include "protocol/stage.h"
#include "tools/run/report.h"
#include "tools/run/worker_process.h"

extern char **environ;

namespace tools {
namespace {

namespace posix = isp::posix;

// Owners of posix_spawn's two settings.
struct SpawnSettings {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSettings() {
        ::posix_spawn_file_actions_init(&actions);
        ::posix_spawnattr_init(&attributes);
    }
    ~SpawnSettings() {
        ::posix_spawn_file_actions_destroy(&actions);
        ::posix_spawnattr_destroy(&attributes);
    }
    SpawnSettings(const SpawnSettings &) = delete;
    SpawnSettings &operator=(const SpawnSettings &) = delete;
};

}  // namespace

Started startSelf(const std::vector<std::string> &args, const std::vector<int> &keep) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, {}, std::string("cannot start a worker: ") + std::strerror(errno)};
    posix::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    SpawnSettings s;
    ::posix_spawn_file_actions_adddup2(&s.actions, writeEnd.get(), STDOUT_FILENO);
    // Each first copied above 3 + its count, so that no move to 3, 4, ...
    // lands on one still to be moved.
    std::vector<posix::UniqueFd> above;
    for (std::size_t i = 0; i != keep.size(); ++i) {
        above.emplace_back(::fcntl(keep[i], F_DUPFD_CLOEXEC, 3 + static_cast<int>(keep.size())));
        if (!above.back()) return {-1, {}, std::string("cannot start a worker: ") + std::strerror(errno)};
        ::posix_spawn_file_actions_adddup2(&s.actions, above.back().get(), 3 + static_cast<int>(i));
    }
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigdefault(&s.attributes, &defaults);
    ::posix_spawnattr_setpgroup(&s.attributes, 0);
    ::posix_spawnattr_setflags(&s.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> words = {"corvane-cli"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = -1;
    if (const int error = ::posix_spawn(&pid, "/proc/self/exe", &s.actions, &s.attributes, argv.data(), environ))
        return {-1, {}, std::string("cannot start a worker: ") + std::strerror(error)};
    return {pid, std::move(readEnd), ""};
}

Outcome deathOf(const Supervisor::Flash &f, int waitStatus) {
    using Killed = Supervisor::Killed;
    std::string how = "the worker process ended without a word";
    if (f.killed == Killed::Stopped)
        how = "the worker process was stopped (" + std::string(::strsignal(SIGSTOP)) +
              ") when told to stop, and was killed";
    else if (f.killed == Killed::Silent)
        how = "the worker process did not end within " + std::to_string(Supervisor::kStopBound.count()) +
              " s of being told to stop, and was killed";
    else if (f.killed == Killed::AtSignal)
        how = "the worker process had not ended at the next stop signal, and was killed";
    else if (WIFSIGNALED(waitStatus))
        how = std::string("the worker process was killed (") + ::strsignal(WTERMSIG(waitStatus)) + ")";
    else if (WIFEXITED(waitStatus))
        how = "the worker process exited with status " + std::to_string(WEXITSTATUS(waitStatus));
    // What the death leaves the controller as, by the stage it was at.
    using isp::flash::Stage;
    const Stage stage = isp::flash::stageNamed(f.stage).value_or(Stage::None);
    if (stage >= Stage::Erase && stage <= Stage::Start)
        return {stage,
                how + (f.ended ? " after " : " during ") + f.stage + ": " + isp::flash::stageLeaves(stage, f.ended),
                ISP_ERR_SYSTEM};
    return {Stage::Connect, how + " before erasing: " + isp::flash::stageLeaves(Stage::Connect, false), ISP_ERR_SYSTEM};
}

Supervisor::~Supervisor() {
    // Only reached with flashes under way when the caller leaves early: they
    // are told to stop, and reaped.
    forward(SIGTERM);
    for (auto &f : flashes_) {
        if (f->pid > 0) posix::retry([&] { return ::waitpid(f->pid, nullptr, 0); });
        if (f->thread.joinable()) f->thread.join();
    }
}

// The one place that decides how a flash runs.
void Supervisor::launch(const Take &t) {
    auto f = std::make_unique<Flash>();
    f->id = t.id;
    f->controller = t.controller;
    f->started = Clock::now();
    const BoardImages images = t.images.empty() ? BoardImages{{0, image_}} : t.images;
    if (isolation_ == Isolation::Process) {
        std::vector<std::string> args{kWorkerFlash, std::to_string(::getpid()), t.controller.where,
                                      t.controller.serial};
        if (allowOlder_) args.push_back(kWorkerAllowOlder);
        std::vector<int> keep;
        for (const auto &i : images)
            if (i.fd >= 0) keep.push_back(i.fd);
        if (images.size() > 1) {
            std::string boards;
            for (const auto &i : images) boards += (boards.empty() ? "" : ",") + std::to_string(i.board);
            args.push_back(kWorkerBoards + boards);
        }
        Started w = startSelf(args, keep);
        if (w.pid < 0) {
            f->outcome = {isp::flash::Stage::Connect, w.error, ISP_ERR_SYSTEM};
            f->reported = true;
        } else {
            f->pid = w.pid;
            f->pipe = std::move(w.out);
            f->running = true;
        }
    } else {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            f->outcome = {isp::flash::Stage::Connect, std::string("cannot start a flash: ") + std::strerror(errno),
                          ISP_ERR_SYSTEM};
            f->reported = true;
        } else {
            f->pipe.reset(fds[0]);
            f->stop = std::make_shared<std::atomic<int>>(0);
            f->running = true;
            // The thread writes its events as a worker would; its end closed, the flash is done.
            f->thread = std::thread(
                [out = posix::UniqueFd(fds[1]), c = t.controller, stop = f->stop, images, allowOlder = allowOlder_] {
                    flashEvents(
                        images, allowOlder, c,
                        [&](const std::string &line) { posix::writeAll(out.get(), line.data(), line.size()); },
                        [&] { return stop->load(); });
                });
        }
    }
    flashes_.push_back(std::move(f));
}

std::size_t Supervisor::underWay() const {
    std::size_t n = 0;
    for (const auto &f : flashes_) n += f->running;
    return n;
}

void Supervisor::forward(int sig) {
    for (const auto &f : flashes_) {
        if (!f->running) continue;
        if (f->stop) f->stop->store(sig);
        if (f->pid > 0) ::kill(f->pid, sig);
    }
}

void Supervisor::kill(Killed why) {
    for (const auto &f : flashes_)
        if (f->running && f->pid > 0 && f->killed == Killed::No) {
            f->killed = f->named ? Killed::Stopped : why;
            ::kill(f->pid, SIGKILL);
        }
}

void Supervisor::onStop(const Policy &p, int count) {
    if (p.stopped) p.stopped(count);
    if (count < p.abortAt || !underWay()) return;
    // A reader gone raises SIGPIPE at each write that meets it: no one asked twice.
    if (count > p.abortAt && program::stop::last() == SIGPIPE) return;
    if (count > p.abortAt) {
        if (p.say) p.say("killing the " + std::to_string(underWay()) + " still under way");
        kill(Killed::AtSignal);
        return;
    }
    forward(program::stop::last());
    killAt_ = Clock::now() + kStopBound;
    // One that is stopped cannot hear it: named now, killed at the next signal or the bound.
    for (const auto &f : flashes_) {
        siginfo_t info{};
        if (!f->running || f->pid <= 0 ||
            ::waitid(P_PID, static_cast<id_t>(f->pid), &info, WSTOPPED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0)
            continue;
        f->named = true;
        if (p.say)
            p.say(name(f->controller) + ": its worker (pid " + std::to_string(f->pid) +
                  ") is stopped and cannot abort; signal again to kill it");
    }
}

void Supervisor::run(const Policy &p) {
    for (;;) {
        if (const int count = program::stop::count(); count != signals_) {
            signals_ = count;
            onStop(p, count);
        }
        while (!signals_ && p.next && underWay() < atOnce_) {
            auto t = p.next();
            if (!t) break;
            launch(*t);
            if (Flash &f = *flashes_.back(); !f.running) {
                // Not started: its result comes at once.
                const Event result{Event::Kind::Result, "", 0, f.outcome, std::nullopt};
                if (p.event) p.event(f, result, eventLine(f.controller, result));
                if (p.done) p.done(f);
            }
        }
        if (!underWay() && !(p.more && p.more())) break;
        // Each descriptor waited on, with whose it is: nothing depends on their order.
        std::vector<pollfd> fds;
        std::vector<Flash *> owners;
        const int source = p.source ? p.source() : -1;
        if (source >= 0) {
            fds.push_back({source, POLLIN, 0});
            owners.push_back(nullptr);
        }
        for (auto &f : flashes_)
            if (f->running) {
                fds.push_back({f->pipe.get(), POLLIN, 0});
                owners.push_back(f.get());
            }
        timespec left{}, *bound = nullptr;
        if (killAt_) {
            const auto ns = std::max<long long>(
                0, std::chrono::duration_cast<std::chrono::nanoseconds>(*killAt_ - Clock::now()).count());
            left = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            bound = &left;
        }
        const int n = ::ppoll(fds.data(), fds.size(), bound, program::stop::waitMask());
        if (n < 0) continue;  // a stop signal, taken in above
        if (n == 0 && killAt_) {
            if (p.say && underWay())
                p.say("killing the " + std::to_string(underWay()) + " that did not end within " +
                      std::to_string(kStopBound.count()) + " s of being told to stop");
            kill(Killed::Silent);
            killAt_.reset();  // the kill is sure: their pipes close
            continue;
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            if (owners[i]) read(p, *owners[i]);
            else if (p.ready) p.ready();
        }
        if (!p.keepDone) std::erase_if(flashes_, [](const auto &f) { return !f->running; });
        if (p.drawn) p.drawn();
    }
}

void Supervisor::read(const Policy &p, Flash &f) {
    char chunk[4096];
    const ssize_t n = posix::readSome(f.pipe.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
        finish(p, f);
        return;
    }
    f.pending.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = f.pending.find('\n'); nl != std::string::npos; nl = f.pending.find('\n')) {
        const std::string line = f.pending.substr(0, nl + 1);
        f.pending.erase(0, nl + 1);
        const auto e = readEvent(line);
        if (!e || f.reported) continue;  // nothing a worker of ours writes
        switch (e->kind) {
        case Event::Kind::Taken:
            f.taken = true;
            f.held = e->held;
            break;
        case Event::Kind::Start:
            f.stage = e->stage;
            f.percent = 0;
            f.ended = false;
            break;
        case Event::Kind::Progress: f.percent = e->percent; break;
        case Event::Kind::End: f.ended = true; break;
        case Event::Kind::Result:
            f.outcome = e->outcome;
            f.reported = true;
            break;
        }
        if (p.event) p.event(f, *e, line);
    }
}

void Supervisor::finish(const Policy &p, Flash &f) {
    f.pipe.reset();
    f.running = false;
    int status = 0;
    if (f.pid > 0) posix::retry([&] { return ::waitpid(f.pid, &status, 0); });
    f.pid = -1;
    if (f.thread.joinable()) f.thread.join();
    if (!f.reported) {
        // Its result, in its stead: every flash has one.
        f.outcome = deathOf(f, status);
        f.reported = true;
        const Event result{Event::Kind::Result, "", 0, f.outcome, std::nullopt};
        if (p.event) p.event(f, result, eventLine(f.controller, result));
    }
    if (p.done) p.done(f);
}

}  // namespace tools
