#include "tools/station.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ispdll.h"
#include "posix/io.h"
#include "program/json.h"
#include "program/streams.h"
#include "tools/gang.h"
#include "tools/report.h"

namespace tools {
namespace {

namespace posix = isp::posix;
using Clock = std::chrono::steady_clock;

// The station's own handler: counts stop signals, SIGINT, SIGTERM and
// SIGHUP alike (the first stops taking controllers, the next aborts those
// under way). Blocked but inside ppoll. A hang-up is a stop like the others:
// the terminal or the service that started the station has gone, and the
// flashes under way still end with their lines (the log is not reopened).
volatile std::sig_atomic_t g_signals = 0;
volatile std::sig_atomic_t g_lastSignal = 0;
pid_t g_station = 0;

void onStop(int sig) {
    g_lastSignal = sig;
    g_signals = g_signals + 1;
}

sigset_t stopSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

// First thing in the watcher and in each worker: out of the terminal's
// process group, so that Ctrl-C reaches the station alone and it decides
// what the workers do; and ended with the station, should it die.
void leaveTerminalGroup() {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != g_station) ::_exit(128 + SIGTERM);
}

void inWorker() {
    leaveTerminalGroup();
    catchStopSignals();  // the flash job's: a signal aborts the stage under way
    const sigset_t stops = stopSet();
    ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

// The watcher process: sends the controllers attached, each time they
// change, as a count and that many entries.
[[noreturn]] void runWatcher(int out) {
    leaveTerminalGroup();
    ::signal(SIGINT, SIG_DFL);
    ::signal(SIGTERM, SIG_DFL);
    ::signal(SIGHUP, SIG_DFL);
    const sigset_t stops = stopSet();
    ::sigprocmask(SIG_UNBLOCK, &stops, nullptr);
    std::vector<isp_device_entry> known, now(16);
    for (;;) {
        const int n = isp_wait_device_change(known.data(), static_cast<int32_t>(known.size()), now.data(),
                                             static_cast<int32_t>(now.size()), 60000);
        if (n < 0 && isp_last_error_code() == ISP_ERR_NO_DEVICE) continue;  // a minute with no change
        if (n < 0) {
            // It cannot look (out of descriptors...): the station is told by
            // the end of the pipe, and the reason is said here.
            std::fprintf(stderr, "corvane-cli: watching for controllers: %s\n", isp_last_error());
            ::_exit(1);
        }
        if (static_cast<std::size_t>(n) > now.size()) {
            now.resize(static_cast<std::size_t>(n) + 16);  // asked again, it answers at once
            continue;
        }
        known.assign(now.begin(), now.begin() + n);
        const std::int32_t count = n;
        std::string message(reinterpret_cast<const char *>(&count), sizeof count);
        message.append(reinterpret_cast<const char *>(known.data()), known.size() * sizeof(isp_device_entry));
        if (posix::writeAll(out, message.data(), message.size()) != 0) ::_exit(0);  // the station is gone
    }
}

// The status a stage's failure has, for a worker that ended without saying.
int stageStatus(const std::string &stage) {
    if (stage == "erase") return kErase;
    if (stage == "program") return kProgram;
    if (stage == "verify") return kVerify;
    if (stage == "start") return kStart;
    return kConnect;
}

std::string utcNow() {
    const std::time_t now = std::time(nullptr);
    std::tm t{};
    ::gmtime_r(&now, &t);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &t);
    return text;
}

// A field of a text line: tabs and line ends would split it.
std::string field(std::string text) {
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text.empty() ? "-" : text;
}

struct Job {
    isp_device_entry entry{};
    pid_t pid = -1;
    posix::UniqueFd pipe;
    std::string pending;
    std::string stage = "connect";
    int percent = 0;
    bool told = false;  // its outcome line came
    Outcome outcome;
    Clock::time_point started = Clock::now();
};

class Station {
public:
    explicit Station(const StationSettings &s) : s_(s), tally_(!s.quiet && !s.json && ::isatty(STDERR_FILENO)) {}

    int run();

private:
    using Key = std::pair<std::string, std::string>;  // where and serial
    static Key key(const isp_device_entry &e) { return {e.where, e.serial}; }

    bool openLog();
    bool takeImage();
    bool startWatcher();
    void stopWatcher();
    void onSignals();
    void readWatcher();
    void onAttached(const std::vector<isp_device_entry> &now);
    void startJob(const isp_device_entry &e);
    // False once the job's pipe has closed and its line was written.
    bool readJob(Job &j);
    void finish(Job &j);
    void emit(const std::string &line);
    bool appendLog(const std::string &line);
    void cannotWrite(const std::string &what, int error);
    void drawTally();
    void clearTally();
    void say(const std::string &text);
    // Why the station cannot start, as text on stderr or the JSON document.
    void refuse(const Outcome &o);
    void summary();

    const StationSettings &s_;
    const bool tally_;
    bool drawn_ = false;
    posix::UniqueFd log_;
    posix::UniqueFd imageFd_;
    std::string image_;  // its path for the workers
    pid_t watcher_ = -1;
    posix::UniqueFd watch_;  // the watcher's pipe
    std::string watchPending_;
    std::vector<std::unique_ptr<Job>> jobs_;
    std::vector<Key> handled_;  // attached, and flashed or being flashed in this run
    int seenSignals_ = 0;
    bool logEndsTorn_ = false;
    bool stopping_ = false, aborting_ = false, writeFailed_ = false, watchFailed_ = false;
    int flashed_ = 0, failed_ = 0, interrupted_ = 0, worst_ = 0;
};

bool Station::openLog() {
    if (s_.logPath.empty()) return true;
    // Opened without waiting: a FIFO or a terminal line is refused below,
    // never waited on for a reader or a carrier.
    log_.reset(::open(s_.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    struct stat st {};
    const char *why = nullptr;
    if (!log_) {
        const int error = errno;
        // ENXIO: a FIFO nobody reads (or a socket), which would be refused anyway.
        why = error == ENXIO && ::stat(s_.logPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode) ? "not a regular file"
                                                                                            : std::strerror(error);
    } else if (::fstat(log_.get(), &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (::fcntl(log_.get(), F_SETFL, O_APPEND) != 0) {
        why = std::strerror(errno);
    }
    if (struct stat image{};
        !why && ::stat(s_.file.c_str(), &image) == 0 && image.st_dev == st.st_dev && image.st_ino == st.st_ino)
        why = "it is the firmware file";
    if (!why) {
        // A line another writer left unfinished is ended, so that ours starts on its own.
        posix::UniqueFd reader(::open(s_.logPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        char last = '\n';
        if (reader && st.st_size > 0 && ::pread(reader.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
            logEndsTorn_ = true;
        return true;
    }
    refuse({kLogFailed, "log", "log " + s_.logPath + ": cannot append to it: " + why, isp_error_name(ISP_ERR_SYSTEM)});
    return false;
}

bool Station::startWatcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return false;
    std::fflush(nullptr);
    watcher_ = ::fork();
    if (watcher_ == 0) {
        ::close(fds[0]);
        runWatcher(fds[1]);
    }
    ::close(fds[1]);
    watch_.reset(fds[0]);
    if (watcher_ < 0) watch_.reset();
    return watcher_ > 0;
}

void Station::stopWatcher() {
    if (watcher_ > 0) {
        ::kill(watcher_, SIGTERM);
        posix::retry([&] { return ::waitpid(watcher_, nullptr, 0); });
    }
    watcher_ = -1;
    watch_.reset();
}

void Station::refuse(const Outcome &o) {
    if (s_.json) std::printf("%s\n", jsonFailure(o, program::json::Object().addText("file", s_.file)).str().c_str());
    else std::fprintf(stderr, "corvane-cli: %s\n", o.error.c_str());
}

void Station::say(const std::string &text) {
    if (s_.quiet || (s_.json && !s_.verbose)) return;
    clearTally();
    std::fprintf(stderr, "corvane-cli: %s\n", text.c_str());
    drawTally();
}

void Station::onSignals() {
    const int now = g_signals;
    if (now == seenSignals_) return;
    seenSignals_ = now;
    if (!stopping_) {
        stopping_ = true;
        stopWatcher();
        if (!jobs_.empty())
            say("stopping: " + std::to_string(jobs_.size()) +
                " under way will finish (signal again to abort them, leaving them erased)");
        if (now == 1) return;
    }
    if (!aborting_ && !jobs_.empty()) {
        aborting_ = true;
        say("aborting the " + std::to_string(jobs_.size()) + " under way");
        for (auto &j : jobs_) ::kill(j->pid, g_lastSignal);
    }
}

void Station::readWatcher() {
    char chunk[4096];
    const ssize_t n = posix::readSome(watch_.get(), chunk, sizeof chunk);
    if (n <= 0) {
        if (!stopping_) {
            std::fprintf(stderr, "corvane-cli: the watch for controllers ended; the station stops\n");
            watchFailed_ = true;
            stopping_ = true;
        }
        stopWatcher();
        return;
    }
    watchPending_.append(chunk, static_cast<std::size_t>(n));
    for (;;) {
        std::int32_t count = 0;
        if (watchPending_.size() < sizeof count) return;
        std::memcpy(&count, watchPending_.data(), sizeof count);
        const std::size_t size = sizeof count + static_cast<std::size_t>(count) * sizeof(isp_device_entry);
        if (watchPending_.size() < size) return;
        std::vector<isp_device_entry> now(static_cast<std::size_t>(count));
        std::memcpy(static_cast<void *>(now.data()), watchPending_.data() + sizeof count, size - sizeof count);
        watchPending_.erase(0, size);
        onAttached(now);
    }
}

void Station::onAttached(const std::vector<isp_device_entry> &now) {
    // One that went is met afresh when it comes back.
    for (auto it = handled_.begin(); it != handled_.end();) {
        if (std::none_of(now.begin(), now.end(), [&](const isp_device_entry &e) { return key(e) == *it; })) {
            if (s_.verbose) say((it->second.empty() ? it->first : it->second + " at " + it->first) + " went away");
            it = handled_.erase(it);
        } else {
            ++it;
        }
    }
    if (stopping_) return;
    for (const auto &e : now) {
        if (std::find(handled_.begin(), handled_.end(), key(e)) != handled_.end()) continue;
        handled_.push_back(key(e));
        startJob(e);
    }
}

void Station::startJob(const isp_device_entry &e) {
    auto job = std::make_unique<Job>();
    job->entry = e;
    const WorkerStart w = startWorker(image_, e.where, inWorker);
    if (w.pid < 0) {
        job->outcome = {kConnect, "connect", w.error, isp_error_name(ISP_ERR_SYSTEM)};
        finish(*job);
        return;
    }
    job->pid = w.pid;
    job->pipe.reset(w.pipe);
    if (s_.verbose) say("flashing " + name(e));
    jobs_.push_back(std::move(job));
    drawTally();
}

bool Station::readJob(Job &j) {
    char chunk[512];
    const ssize_t n = posix::readSome(j.pipe.get(), chunk, sizeof chunk);
    if (n > 0) {
        j.pending.append(chunk, static_cast<std::size_t>(n));
        for (auto nl = j.pending.find('\n'); nl != std::string::npos; nl = j.pending.find('\n')) {
            const std::string line = j.pending.substr(0, nl);
            j.pending.erase(0, nl + 1);
            if (line.rfind("outcome ", 0) == 0) j.told = true;
            if (readWorkerLine(line, &j.stage, &j.percent, &j.outcome) && j.percent == 100 && s_.verbose)
                say(name(j.entry) + ": " + j.stage + " done");
        }
        return true;
    }
    if (n < 0 && errno == EAGAIN) return true;
    j.pipe.reset();
    int status = 0;
    posix::retry([&] { return ::waitpid(j.pid, &status, 0); });
    if (!j.told) {
        std::string why = "the worker flashing it ended";
        if (WIFSIGNALED(status)) why += std::string(" by signal ") + ::strsignal(WTERMSIG(status));
        why += " during " + j.stage;
        if (j.stage != "connect") why += "; the controller may be erased: flash it again";
        j.outcome = {stageStatus(j.stage), j.stage, why, isp_error_name(ISP_ERR_SYSTEM)};
    }
    finish(j);
    return false;
}

void Station::finish(Job &j) {
    const Outcome &o = j.outcome;
    const double seconds = std::chrono::duration<double>(Clock::now() - j.started).count();
    const char *result = o.status == 0 ? "flashed" : o.status > 128 ? "interrupted" : "failed";
    ++(o.status == 0 ? flashed_ : o.status > 128 ? interrupted_ : failed_);
    worst_ = std::max(worst_, o.status);
    char secondsText[32];
    std::snprintf(secondsText, sizeof secondsText, "%.2f", seconds);
    std::string line;
    if (s_.json) {
        program::json::Object doc;
        doc.add("time", utcNow())
            .addText("where", j.entry.where)
            .addText("serial", serialOf(j.entry))
            .add("result", result)
            .add("ok", o.status == 0);
        addOutcome(doc, o);
        line = doc.add("seconds", program::json::Value::decimal(seconds, 2)).str();
    } else {
        line = utcNow() + "\t" + field(j.entry.where) + "\t" + field(serialOf(j.entry)) + "\t" + result + "\t" +
               secondsText;
        if (o.status) line += "\t" + field(o.stage + ": " + o.error);
    }
    emit(line + "\n");
}

void Station::emit(const std::string &line) {
    clearTally();
    if (!writeFailed_) {
        std::fputs(line.c_str(), stdout);
        if (const int error = program::streams::flush()) cannotWrite("standard output", error);
    }
    if (writeFailed_) std::fputs(line.c_str(), stderr);  // not lost while stderr works
    if (log_ && !appendLog(line)) log_.reset();          // the tally is drawn again once the job is gone
}

// One write() on the O_APPEND descriptor, so that the line lands whole or
// not at all next to other writers, then fsync() so that it survives a
// power cut. A short write (the disk full) is cut off again.
bool Station::appendLog(const std::string &given) {
    const std::string line = logEndsTorn_ ? "\n" + given : given;
    logEndsTorn_ = false;
    const ssize_t n = posix::retry([&] { return ::write(log_.get(), line.data(), line.size()); });
    if (n == static_cast<ssize_t>(line.size())) {
        if (::fsync(log_.get()) == 0) return true;
        cannotWrite("log " + s_.logPath, errno);
        return false;
    }
    const int error = n < 0 ? errno : ENOSPC;
    struct stat st {};
    // Where the cut fails, the torn line stays, and the next line starts on a
    // line of its own.
    if (n > 0 && (::fstat(log_.get(), &st) != 0 || ::ftruncate(log_.get(), st.st_size - n) != 0))
        logEndsTorn_ = true;
    cannotWrite("log " + s_.logPath, error);
    return false;
}

void Station::cannotWrite(const std::string &what, int error) {
    if (what == "standard output") {
        writeFailed_ = true;
        program::streams::writeErrorReported();  // named here once, with its reason
    }
    clearTally();
    std::fprintf(stderr, "corvane-cli: %s: cannot write a controller's line: %s; the station takes no more\n",
                 what.c_str(), std::strerror(error));
    worst_ = std::max(worst_, kLogFailed);
    if (!stopping_) {
        stopping_ = true;
        stopWatcher();
    }
}

void Station::drawTally() {
    if (!tally_) return;
    std::string text = std::to_string(flashed_) + " flashed, " + std::to_string(failed_) + " failed";
    if (interrupted_) text += ", " + std::to_string(interrupted_) + " interrupted";
    text += ", " + std::to_string(jobs_.size()) + " under way";
    text += stopping_ ? "; stopping" : "; waiting for controllers (Ctrl-C stops)";
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    drawn_ = true;
}

void Station::clearTally() {
    if (drawn_) std::fputs("\r\x1b[K", stderr);
    drawn_ = false;
}

void Station::summary() {
    clearTally();
    const int signal = g_lastSignal;
    if (s_.json) {
        program::json::Object doc;
        doc.add("ok", worst_ == 0)
            .add("status", worst_)
            .addText("file", s_.file)
            .add("flashed", flashed_)
            .add("failed", failed_)
            .add("interrupted", interrupted_);
        if (signal) doc.add("stopped_by", sigabbrev_np(signal) ? std::string("SIG") + sigabbrev_np(signal) : "");
        else doc.addNull("stopped_by");
        if (!writeFailed_) {
            std::printf("%s\n", doc.str().c_str());
            if (std::fflush(stdout) != 0) worst_ = std::max(worst_, kLogFailed);
        }
        return;
    }
    if (s_.quiet && worst_ == 0) return;
    std::string text = std::to_string(flashed_) + " flashed, " + std::to_string(failed_) + " failed";
    if (interrupted_) text += ", " + std::to_string(interrupted_) + " interrupted (left erased: flash them again)";
    std::fprintf(stderr, "corvane-cli: station stopped%s: %s\n",
                 signal ? (std::string(" by SIG") + sigabbrev_np(signal)).c_str() : "", text.c_str());
}

// The image every controller of the run gets: the file as it was at the
// start, copied into a sealed memory file the workers inherit, so that a
// file replaced or rewritten during the run changes nothing.
bool Station::takeImage() {
    // The file refused (bad-file), or the system (system: out of descriptors...).
    const auto fail = [&](const std::string &why, std::int32_t kind = ISP_ERR_SYSTEM) {
        refuse({kLoad, "load", s_.file + ": cannot keep a copy for the run: " + why, isp_error_name(kind)});
        return false;
    };
    posix::UniqueFd in(::open(s_.file.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!in) return fail(std::strerror(errno));
    const int copy = ::memfd_create("corvane-station-image", MFD_CLOEXEC | MFD_ALLOW_SEALING);
    if (copy < 0) return fail(std::strerror(errno));
    imageFd_.reset(copy);
    constexpr std::size_t kMost = 1 << 20;  // far past any firmware file the library accepts
    std::size_t total = 0;
    for (char chunk[8192];;) {
        const ssize_t n = posix::readSome(in.get(), chunk, sizeof chunk);
        if (n < 0) return fail(std::strerror(errno));
        if (n == 0) break;
        if ((total += static_cast<std::size_t>(n)) > kMost)
            return fail("larger than any firmware file", ISP_ERR_BAD_FILE);
        if (const int error = posix::writeAll(copy, chunk, static_cast<std::size_t>(n)))
            return fail(std::strerror(error));
    }
    ::fcntl(copy, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL);
    image_ = "/proc/self/fd/" + std::to_string(copy);
    // LoadFile opens the copy anew: a descriptor must be free for it, or its
    // refusal would read as a file that changed.
    if (posix::UniqueFd spare(::fcntl(copy, F_DUPFD_CLOEXEC, 0)); !spare) return fail(std::strerror(errno));
    // The copy is what is flashed, so the copy is what is checked.
    // A file that no longer parses changed as it was read; one refused for
    // its signatures or its keys keeps the kind of that refusal.
    if (LoadFile(image_.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
        const std::int32_t kind = isp_last_error_code();
        return fail(kind == ISP_ERR_BAD_FILE ? std::string("it changed as it was read: ") + isp_last_error()
                                             : std::string(isp_last_error()),
                    kind);
    }
    return true;
}

int Station::run() {
    if (!openLog()) return kLogFailed;
    if (!takeImage()) return kLoad;
    g_station = ::getpid();
    // Stop signals wait their turn outside ppoll, so that none slips in
    // between a look at the count and the wait.
    const sigset_t stops = stopSet();
    sigset_t waitMask;
    ::sigprocmask(SIG_BLOCK, &stops, &waitMask);
    sigdelset(&waitMask, SIGINT);
    sigdelset(&waitMask, SIGTERM);
    sigdelset(&waitMask, SIGHUP);
    struct sigaction sa {};
    sa.sa_handler = onStop;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
    ::signal(SIGPIPE, SIG_IGN);  // a closed output is an error to report, not a death

    if (!startWatcher()) {
        refuse({kConnect, "connect", std::string("cannot start the watch for controllers: ") + std::strerror(errno),
                isp_error_name(ISP_ERR_SYSTEM)});
        return kConnect;
    }
    if (!tally_) say("flashing " + s_.file + " into each controller that comes; SIGINT, SIGTERM or SIGHUP stops");
    drawTally();
    for (;;) {
        onSignals();
        if (stopping_ && jobs_.empty()) break;
        std::vector<pollfd> fds;
        const bool watching = static_cast<bool>(watch_);
        if (watching) fds.push_back({watch_.get(), POLLIN, 0});
        std::vector<Job *> polled;  // jobs the watcher starts now are read next time round
        for (auto &j : jobs_) {
            fds.push_back({j->pipe.get(), POLLIN, 0});
            polled.push_back(j.get());
        }
        if (::ppoll(fds.data(), fds.size(), nullptr, &waitMask) <= 0) continue;  // a signal, seen above
        constexpr short kReady = POLLIN | POLLHUP | POLLERR;
        std::vector<Job *> ended;
        for (std::size_t k = 0; k < polled.size(); ++k)
            if ((fds[k + watching].revents & kReady) && !readJob(*polled[k])) ended.push_back(polled[k]);
        const bool looked = watching && (fds[0].revents & kReady) && watch_;
        if (looked) readWatcher();
        std::erase_if(jobs_,
                      [&](const auto &j) { return std::find(ended.begin(), ended.end(), j.get()) != ended.end(); });
        if (!ended.empty() || looked) drawTally();
    }
    stopWatcher();
    summary();
    if (watchFailed_) worst_ = std::max(worst_, static_cast<int>(kConnect));
    return worst_;
}

}  // namespace

int runStation(const StationSettings &settings) { return Station(settings).run(); }

}  // namespace tools
