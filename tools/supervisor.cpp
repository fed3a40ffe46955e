#include "tools/supervisor.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include "ispdll.h"
#include "tools/report.h"
#include "tools/worker.h"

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
    // A copy would destroy the same two settings twice.
    SpawnSettings(const SpawnSettings &) = delete;
    SpawnSettings &operator=(const SpawnSettings &) = delete;
};

// What a worker's death leaves, by the stage it reached: while the stage
// was under way, and once it had ended.
const struct {
    // Compared as text with Flash::stage. A stage not listed, or none begun, falls through to
    // deathOf()'s last return, which says nothing was erased yet.
    const char *stage;
    int status;
    const char *during;
    const char *after;
} kDeaths[] = {
    {"erase", kErase, "the controller may be partly erased: flash it again",
     "the controller is erased: flash it again"},
    {"program", kProgram, "the controller is erased and partly programmed: flash it again",
     "the controller is programmed but not verified: flash it again"},
    {"verify", kVerify, "the controller is programmed but not verified: flash it again",
     "the controller is flashed and verified; it may not have started its program"},
    {"start", kStart, "the controller is flashed and verified; it may not have started its program",
     "the controller is flashed and verified; it may not have started its program"},
};

}  // namespace

// Hands the child the pipe's write end as its stdout and keeps the read end. The parent's own
// write end closes on return; were it left open, the pipe would never reach its end when the
// worker dies, and run() would wait for it forever.
Started startSelf(const std::vector<std::string> &args, int keep) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, {}, std::string("cannot start a worker: ") + std::strerror(errno)};
    posix::UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
    SpawnSettings s;
    ::posix_spawn_file_actions_adddup2(&s.actions, writeEnd.get(), STDOUT_FILENO);
    // The duplicate does not carry close-on-exec, so it is still open in the worker after exec;
    // flashWorker() reads the image from this number.
    if (keep >= 0) ::posix_spawn_file_actions_adddup2(&s.actions, keep, 3);
    sigset_t defaults;
    sigemptyset(&defaults);
    // Exec resets handled signals by itself but leaves ignored ones ignored, so each is put back
    // to its default explicitly.
    for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE}) sigaddset(&defaults, sig);
    ::posix_spawnattr_setsigdefault(&s.attributes, &defaults);
    ::posix_spawnattr_setpgroup(&s.attributes, 0);
    ::posix_spawnattr_setflags(&s.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    std::vector<std::string> words = {"corvane-cli"};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char *> argv;
    // These pointers lead into the strings of words, which must not change or go away before the
    // spawn.
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    std::fflush(nullptr);
    pid_t pid = -1;
    // posix_spawn() returns its error number instead of setting errno. /proc/self/exe starts the
    // very program that is running, wherever it was started from.
    if (const int error = ::posix_spawn(&pid, "/proc/self/exe", &s.actions, &s.attributes, argv.data(), environ))
        return {-1, {}, std::string("cannot start a worker: ") + std::strerror(error)};
    return {pid, std::move(readEnd), ""};
}

Outcome deathOf(const Supervisor::Flash &f, int waitStatus) {
    std::string how = "the worker process ended without a word";
    if (WIFSIGNALED(waitStatus))
        how = std::string("the worker process was killed (") + ::strsignal(WTERMSIG(waitStatus)) + ")";
    else if (WIFEXITED(waitStatus))
        how = "the worker process exited with status " + std::to_string(WEXITSTATUS(waitStatus));
    for (const auto &d : kDeaths)
        if (f.stage == d.stage)
            return {d.status, d.stage,
                    how + (f.ended ? " after " : " during ") + d.stage + ": " + (f.ended ? d.after : d.during),
                    ISP_ERR_SYSTEM};
    return {kConnect, "connect", how + " before erasing: the controller is as it was", ISP_ERR_SYSTEM};
}

Supervisor::~Supervisor() {
    // Only reached with workers under way when the caller leaves early: they
    // are told to stop, and reaped.
    forward(SIGTERM);
    for (auto &f : flashes_)
        if (f->pid > 0) posix::retry([&] { return ::waitpid(f->pid, nullptr, 0); });
}

void Supervisor::start(const std::string &file, const Controller &c, int keep) {
    auto f = std::make_unique<Flash>();
    f->id = started_++;
    f->controller = c;
    std::vector<std::string> args{kWorkerFlash, std::to_string(::getpid()), file, c.where, c.serial};
    if (allowOlder_) args.push_back(kWorkerAllowOlder);
    Started w = startSelf(args, keep);
    flashes_.push_back(std::move(f));
    Flash &flash = *flashes_.back();
    if (w.pid < 0) {
        flash.outcome = {kConnect, "connect", w.error, ISP_ERR_SYSTEM};
        flash.reported = true;
        const Event result{Event::Kind::Result, "", 0, flash.outcome, std::nullopt};
        if (listener_.event) listener_.event(flash, result, eventLine(c, result));
        if (listener_.done) listener_.done(flash);
        return;
    }
    flash.pid = w.pid;
    flash.pipe = std::move(w.out);
}

std::size_t Supervisor::underWay() const {
    std::size_t n = 0;
    for (const auto &f : flashes_) n += f->pid > 0;
    return n;
}

void Supervisor::forward(int sig) const {
    for (const auto &f : flashes_)
        if (f->pid > 0) ::kill(f->pid, sig);
}

void Supervisor::watch(std::vector<pollfd> &fds) const {
    for (const auto &f : flashes_)
        if (f->pid > 0) fds.push_back({f->pipe.get(), POLLIN, 0});
}

void Supervisor::take(const std::vector<pollfd> &fds, std::size_t from) {
    // The flashes under way, in the order watch() gave them; none started since.
    std::vector<Flash *> watched;
    for (auto &f : flashes_)
        if (f->pid > 0) watched.push_back(f.get());
    for (std::size_t k = 0; k < watched.size() && from + k < fds.size(); ++k)
        if (fds[from + k].revents & (POLLIN | POLLHUP | POLLERR)) read(*watched[k]);
}

void Supervisor::read(Flash &f) {
    char chunk[4096];
    const ssize_t n = posix::readSome(f.pipe.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
        finish(f);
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
        if (listener_.event) listener_.event(f, *e, line);
    }
}

void Supervisor::finish(Flash &f) {
    f.pipe.reset();
    int status = 0;
    posix::retry([&] { return ::waitpid(f.pid, &status, 0); });
    f.pid = -1;
    if (!f.reported) {
        // Its result, in its stead: every flash has one.
        f.outcome = deathOf(f, status);
        f.reported = true;
        const Event result{Event::Kind::Result, "", 0, f.outcome, std::nullopt};
        if (listener_.event) listener_.event(f, result, eventLine(f.controller, result));
    }
    if (listener_.done) listener_.done(f);
}

void Supervisor::forgetDone() {
    std::erase_if(flashes_, [](const auto &f) { return f->pid <= 0; });
}

std::string Supervisor::bars(bool again) const {
    std::string screen = again ? "\x1b[" + std::to_string(flashes_.size()) + "A" : "";
    for (const auto &f : flashes_) {
        const std::string &label = f->controller.serial.empty() ? f->controller.where : f->controller.serial;
        char text[128];
        std::snprintf(text, sizeof text, "%-28.28s %-8s %s", label.c_str(),
                      f->stage.empty() ? "connect" : f->stage.c_str(),
                      progressBar(f->ended ? 100 : f->percent).c_str());
        screen += std::string("\r") + text + "\x1b[K\n";
    }
    return screen;
}

}  // namespace tools
