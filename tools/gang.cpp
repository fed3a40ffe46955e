#include "tools/gang.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "posix/io.h"
#include "program/stop_signals.h"
#include "tools/report.h"

namespace tools {
namespace {

using isp::posix::UniqueFd;

struct Worker {
    pid_t pid = -1;
    UniqueFd pipe;  // its reports: "progress STAGE PERCENT" and "outcome STATUS STAGE REASON<TAB>ERROR" lines
    std::string pending;
    std::string stage = "connect";  // the last stage it reached
    int percent = 0;
    bool reported = false;  // its outcome line came
    Outcome outcome{kConnect, "connect", "cannot start a worker", isp_error_name(ISP_ERR_SYSTEM)};
};

// Sends a line to the parent. A parent that is gone raises SIGPIPE, a stop
// signal: the worker aborts at its next look.
void tell(int out, const std::string &line) { isp::posix::writeAll(out, line.data(), line.size()); }

[[noreturn]] void runWorker(int out, const std::string &file, const std::string &where) {
    Outcome o = flashController(file, where, [out](const char *stage, int percent) {
        tell(out, "progress " + std::string(stage) + " " + std::to_string(percent) + "\n");
    });
    std::string error = o.error;
    for (char &c : error)
        if (c == '\n' || c == '\t') c = ' ';
    tell(out, "outcome " + std::to_string(o.status) + " " + o.stage + " " + o.reason + "\t" + error + "\n");
    ::_exit(o.status);
}

// True for a progress line.
bool take(Worker &w, const std::string &line) {
    char stage[32] = {}, reason[32] = {};
    int number = 0;
    if (std::sscanf(line.c_str(), "progress %31s %d", stage, &number) == 2) {
        w.stage = stage;
        w.percent = number;
        return true;
    }
    if (line.rfind("outcome ", 0) == 0) {
        auto tab = line.find('\t');
        std::sscanf(line.substr(0, tab).c_str(), "outcome %d %31s %31s", &number, stage, reason);
        w.outcome = {number, number ? stage : "", tab == std::string::npos ? "" : line.substr(tab + 1), reason};
        w.reported = true;
    }
    return false;
}

// What a worker that ended without its outcome has left on the controller,
// by the last stage it reached.
Outcome deathOf(const Worker &w, int waitStatus) {
    std::string how = "the worker process ended without a word";
    if (WIFSIGNALED(waitStatus))
        how = std::string("the worker process was killed (") + ::strsignal(WTERMSIG(waitStatus)) + ")";
    else if (WIFEXITED(waitStatus))
        how = "the worker process exited with status " + std::to_string(WEXITSTATUS(waitStatus));
    const char *died = isp_error_name(ISP_ERR_SYSTEM);
    const struct {
        const char *stage;
        int status;
        const char *means;
    } stages[] = {
        {"erase", kErase, "the controller may be partly erased: flash it again"},
        {"program", kProgram, "the controller is erased and partly programmed: flash it again"},
        {"verify", kVerify, "the controller is programmed but not verified: flash it again"},
        {"start", kStart, "the controller is flashed and verified; it may not have started its program"},
    };
    for (const auto &s : stages) {
        if (w.stage != s.stage) continue;
        if (w.stage == "erase" && w.percent == 100)
            return {kErase, "erase", how + " after erase: the controller is erased: flash it again", died};
        return {s.status, s.stage, how + " during " + s.stage + ": " + s.means, died};
    }
    return {kConnect, "connect", how + " before erasing: the controller is as it was", died};
}

std::string bar(const std::string &label, const Worker &w) {
    char text[128];
    std::snprintf(text, sizeof text, "%-28.28s %-8s %s", label.c_str(), w.stage.c_str(),
                  progressBar(w.percent).c_str());
    return text;
}

// Reads what the worker sent; false once its pipe has closed.
bool drain(Worker &w, const std::function<void(bool stageDone)> &onLine) {
    char chunk[512];
    const ssize_t n = isp::posix::readSome(w.pipe.get(), chunk, sizeof chunk);
    if (n <= 0) {
        w.pipe.reset();
        return false;
    }
    w.pending.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = w.pending.find('\n'); nl != std::string::npos; nl = w.pending.find('\n')) {
        const bool stageDone = take(w, w.pending.substr(0, nl)) && w.percent == 100;
        w.pending.erase(0, nl + 1);
        onLine(stageDone);
    }
    return true;
}

}  // namespace

std::vector<Outcome> flashAll(const std::string &file, const std::vector<isp_device_entry> &targets,
                              const GangView &view) {
    std::vector<Worker> workers(targets.size());
    std::fflush(nullptr);
    for (std::size_t i = 0; i < targets.size() && !program::stop::requested(); ++i) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            workers[i].outcome.error = std::string("cannot start a worker: ") + std::strerror(errno);
            continue;
        }
        UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
        pid_t pid = ::fork();
        if (pid == 0) {
            readEnd.reset();
            for (auto &sibling : workers) sibling.pipe.reset();  // so that each sees its own parent go
            runWorker(writeEnd.release(), file, targets[i].where);
        }
        if (pid < 0) {
            workers[i].outcome.error = std::string("cannot start a worker: ") + std::strerror(errno);
            continue;
        }
        workers[i].pid = pid;
        workers[i].pipe = std::move(readEnd);
    }

    bool forwarded = false, drawn = false;
    for (;;) {
        // Stop signals are let in only inside ppoll: none is missed between
        // this look and the wait.
        if (int sig = program::stop::requested(); sig && !forwarded) {
            for (auto &w : workers)
                if (w.pid > 0) ::kill(w.pid, sig);
            forwarded = true;
        }
        std::vector<pollfd> fds;
        std::vector<Worker *> owners;
        for (auto &w : workers)
            if (w.pipe) {
                fds.push_back({w.pipe.get(), POLLIN, 0});
                owners.push_back(&w);
            }
        if (fds.empty()) break;
        if (::ppoll(fds.data(), fds.size(), nullptr, program::stop::waitMask()) < 0) continue;  // a stop signal
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            Worker &w = *owners[k];
            const auto i = static_cast<std::size_t>(&w - workers.data());
            drain(w, [&](bool stageDone) {
                if (view.stages && stageDone)
                    std::fprintf(stderr, "%s: %s done\n", name(targets[i]).c_str(), w.stage.c_str());
            });
        }
        if (view.bars) {
            std::string screen = drawn ? "\x1b[" + std::to_string(workers.size()) + "A" : "";
            for (std::size_t i = 0; i < workers.size(); ++i)
                screen +=
                    "\r" + bar(targets[i].serial[0] ? targets[i].serial : targets[i].where, workers[i]) + "\x1b[K\n";
            std::fputs(screen.c_str(), stderr);
            drawn = true;
        }
    }
    std::vector<Outcome> outcomes;
    for (auto &w : workers) {
        if (w.pid > 0) {
            int status = 0;
            isp::posix::retry([&] { return ::waitpid(w.pid, &status, 0); });
            if (!w.reported) w.outcome = deathOf(w, status);
        } else if (program::stop::requested() && !w.reported) {
            w.outcome = {128 + program::stop::requested(), "connect", "interrupted before it began",
                         isp_error_name(ISP_ERR_CANCELLED)};
        }
        outcomes.push_back(w.outcome);
    }
    return outcomes;
}

WorkerStart startWorker(const std::string &file, const std::string &where, void (*inChild)()) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return {-1, -1, std::string("cannot start a worker: ") + std::strerror(errno)};
    std::fflush(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (inChild) inChild();
        runWorker(fds[1], file, where);
    }
    ::close(fds[1]);
    if (pid < 0) {
        const int error = errno;
        ::close(fds[0]);
        return {-1, -1, std::string("cannot start a worker: ") + std::strerror(error)};
    }
    return {pid, fds[0], ""};
}

bool readWorkerLine(const std::string &line, std::string *stage, int *percent, Outcome *outcome) {
    Worker w;
    w.stage = *stage;
    w.percent = *percent;
    w.outcome = *outcome;
    const bool progress = take(w, line);
    *stage = w.stage;
    *percent = w.percent;
    *outcome = w.outcome;
    return progress;
}

}  // namespace tools
