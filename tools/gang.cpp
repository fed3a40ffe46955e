#include "tools/gang.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include "tools/report.h"

namespace tools {
namespace {

struct Worker {
    pid_t pid = -1;
    int pipe = -1;  // its reports: "progress STAGE PERCENT" and "outcome STATUS STAGE REASON<TAB>ERROR" lines
    std::string pending;
    std::string stage = "connect";
    int percent = 0;
    Outcome outcome{kConnect, "connect", "the worker ended without a word", isp_error_name(ISP_ERR_SYSTEM)};
};

void writeAll(int fd, const std::string &text) {
    for (std::size_t done = 0; done < text.size();) {
        ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

[[noreturn]] void runWorker(int out, const std::string &file, const std::string &where) {
    Outcome o = flashController(file, where, [out](const char *stage, int percent) {
        writeAll(out, "progress " + std::string(stage) + " " + std::to_string(percent) + "\n");
    });
    std::string error = o.error;
    for (char &c : error)
        if (c == '\n' || c == '\t') c = ' ';
    writeAll(out, "outcome " + std::to_string(o.status) + " " + o.stage + " " + o.reason + "\t" + error + "\n");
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
    }
    return false;
}

std::string bar(const std::string &label, const Worker &w) {
    char text[128];
    std::snprintf(text, sizeof text, "%-28.28s %-8s %s", label.c_str(), w.stage.c_str(),
                  progressBar(w.percent).c_str());
    return text;
}

}  // namespace

std::vector<Outcome> flashAll(const std::string &file, const std::vector<isp_device_entry> &targets,
                              const GangView &view) {
    std::vector<Worker> workers(targets.size());
    std::fflush(nullptr);
    for (std::size_t i = 0; i < targets.size(); ++i) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            workers[i].outcome.error = std::string("cannot start a worker: ") + std::strerror(errno);
            continue;
        }
        pid_t pid = ::fork();
        if (pid == 0) {
            ::close(fds[0]);
            runWorker(fds[1], file, targets[i].where);
        }
        ::close(fds[1]);
        if (pid < 0) {
            ::close(fds[0]);
            workers[i].outcome.error = std::string("cannot start a worker: ") + std::strerror(errno);
            continue;
        }
        workers[i].pid = pid;
        workers[i].pipe = fds[0];
    }

    bool forwarded = false, drawn = false;
    for (;;) {
        if (g_stopSignal && !forwarded) {
            for (auto &w : workers)
                if (w.pid > 0) ::kill(w.pid, g_stopSignal);
            forwarded = true;
        }
        std::vector<pollfd> fds;
        std::vector<Worker *> owners;
        for (auto &w : workers)
            if (w.pipe >= 0) {
                fds.push_back({w.pipe, POLLIN, 0});
                owners.push_back(&w);
            }
        if (fds.empty()) break;
        if (::poll(fds.data(), fds.size(), -1) < 0) continue;  // EINTR: a stop signal, seen above
        for (std::size_t k = 0; k < fds.size(); ++k) {
            if (!(fds[k].revents & (POLLIN | POLLHUP))) continue;
            Worker &w = *owners[k];
            char chunk[512];
            ssize_t n = ::read(w.pipe, chunk, sizeof chunk);
            if (n <= 0) {
                ::close(w.pipe);
                w.pipe = -1;
                continue;
            }
            w.pending.append(chunk, static_cast<std::size_t>(n));
            for (auto nl = w.pending.find('\n'); nl != std::string::npos; nl = w.pending.find('\n')) {
                const bool stageDone = take(w, w.pending.substr(0, nl)) && w.percent == 100;
                w.pending.erase(0, nl + 1);
                const auto i = static_cast<std::size_t>(&w - workers.data());
                if (view.stages && stageDone)
                    std::fprintf(stderr, "%s: %s done\n", name(targets[i]).c_str(), w.stage.c_str());
            }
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
        if (w.pid > 0) ::waitpid(w.pid, nullptr, 0);
        outcomes.push_back(w.outcome);
    }
    return outcomes;
}

}  // namespace tools
