#include "tool_process.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <sched.h>
#include <stdexcept>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_exit.h"
#include "start_child.h"

namespace testsupport {
namespace {

// Writes into a pipe's end until it holds no more; how much went in. A
// write of up to a page goes in whole or not at all, so the last bytes go
// one by one.
std::size_t fill(int writeEnd) {
    const int flags = ::fcntl(writeEnd, F_GETFL);
    ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK);
    const std::string filling(4096, '.');
    std::size_t total = 0;
    for (std::size_t size : {filling.size(), std::size_t{1}})
        for (ssize_t n; (n = ::write(writeEnd, filling.data(), size)) > 0;) total += static_cast<std::size_t>(n);
    ::fcntl(writeEnd, F_SETFL, flags);
    return total;
}

}  // namespace

ToolProcess::ToolProcess(const std::string &program, std::vector<std::string> args, const Streams &streams) {
    int outPipe[2], errPipe[2];
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    // Everything the child needs is opened here: between fork and exec it
    // only moves descriptors. A child of a threaded test must not call what
    // may take a lock another thread held at the fork (malloc, or open and
    // close as umockdev's preload wraps them), or it can hang before exec.
    const int devnull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (streams.stderrStalled) stalled_ = fill(errPipe[1]);
    const int file = streams.stdoutFile.empty()
                         ? -1
                         : ::open(streams.stdoutFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = startChild(program, args, [&] {
        ::dup2(outPipe[1], STDOUT_FILENO);
        ::dup2(streams.stderrToStdout ? outPipe[1] : errPipe[1], STDERR_FILENO);
        ::dup2(devnull, STDIN_FILENO);
        if (!streams.stdoutFile.empty()) {
            if (file < 0) ::_exit(126);
            ::dup2(file, STDOUT_FILENO);
        }
        if (streams.closeStdout) ::syscall(SYS_close, STDOUT_FILENO);
        if (streams.closeStderr) ::syscall(SYS_close, STDERR_FILENO);
    });
    if (devnull >= 0) ::close(devnull);
    if (file >= 0) ::close(file);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    out_ = outPipe[0];
    err_ = errPipe[0];
}

ToolProcess::~ToolProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
}

bool ToolProcess::pump(int timeoutMs) {
    pollfd p[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    if (::poll(p, 2, timeoutMs) <= 0) return true;
    std::string *sinks[2] = {&result_.out, &result_.err};
    int *fds[2] = {&out_, &err_};
    for (int i = 0; i < 2; ++i) {
        if (*fds[i] < 0 || !(p[i].revents & (POLLIN | POLLHUP))) continue;
        char chunk[4096];
        ssize_t n = ::read(*fds[i], chunk, sizeof chunk);
        if (n > 0) {
            std::size_t drop = 0;
            if (i == 1) {
                drop = std::min(stalled_, static_cast<std::size_t>(n));
                stalled_ -= drop;
            }
            sinks[i]->append(chunk + drop, static_cast<std::size_t>(n) - drop);
        } else {
            ::close(*fds[i]);
            *fds[i] = -1;
        }
    }
    return out_ >= 0 || err_ >= 0;
}

bool ToolProcess::awaitOutput(const std::string &text, int boundMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        if (result_.out.find(text) != std::string::npos || result_.err.find(text) != std::string::npos) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return false;
    }
}

void ToolProcess::closePipes() {
    for (int *fd : {&out_, &err_}) {
        if (*fd >= 0) ::close(*fd);
        *fd = -1;
    }
}

void ToolProcess::stallStderr() {
    // The test's own way in to the pipe: the tool's stderr, as /proc shows it.
    const int writeEnd = ::open(("/proc/" + std::to_string(pid_) + "/fd/2").c_str(), O_WRONLY | O_CLOEXEC);
    if (writeEnd < 0) throw std::runtime_error("cannot open the tool's stderr");
    stalled_ += fill(writeEnd);
    ::close(writeEnd);
}

std::string ToolProcess::awaitStderrHeld() {
    // No event says so: each look yields to the tool, which needs the CPU to get there.
    const std::string call = "/proc/" + std::to_string(pid_) + "/syscall";
    for (long looks = 0; looks < 20000000; ++looks) {
        std::ifstream in(call);
        long number = -1;
        std::string fd, buffer, count;
        if (in >> number >> fd >> buffer >> count && number == SYS_write && fd == "0x2") {
            // What it is writing, read from its memory (its parent may).
            std::string text(std::min<std::size_t>(std::stoul(count, nullptr, 16), 4096), '\0');
            const iovec local{text.data(), text.size()};
            const iovec remote{reinterpret_cast<void *>(std::stoul(buffer, nullptr, 16)), text.size()};
            const ssize_t n = ::process_vm_readv(pid_, &local, 1, &remote, 1, 0);
            if (n < 0) return std::string("(a write whose text cannot be read: ") + std::strerror(errno) + ")";
            text.resize(static_cast<std::size_t>(n));
            return text;
        }
        ::sched_yield();
    }
    return "";
}

void ToolProcess::closeOutput() {
    if (out_ >= 0) ::close(out_);
    out_ = -1;
}

bool ToolProcess::awaitOutputCount(const std::string &text, int times, int boundMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    auto count = [&](const std::string &in) {
        int n = 0;
        for (auto at = in.find(text); at != std::string::npos; at = in.find(text, at + text.size())) ++n;
        return n;
    };
    for (;;) {
        if (count(result_.out) + count(result_.err) >= times) return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return false;
    }
}

void ToolProcess::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

ToolResult ToolProcess::finish(int boundMs) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    auto left = [&] {
        const auto ms =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        return static_cast<int>(std::max<long long>(ms.count(), 0));
    };
    auto giveUp = [&] {
        result_.hung = true;
        ::kill(pid_, SIGKILL);
    };
    // A killed tool's pipes close at once, so the last round is short.
    while (pump(result_.hung ? 100 : left()))
        if (!result_.hung && left() == 0) giveUp();
    auto ended = awaitChildExit(pid_, left());
    if (!ended) {
        giveUp();
        ended = awaitChildExit(pid_, 5000);
    }
    const int status = ended.value_or(SIGKILL);
    pid_ = -1;
    result_.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    result_.signal = WIFSIGNALED(status) ? WTERMSIG(status) : 0;
    return result_;
}

ToolResult runTool(const std::string &program, std::vector<std::string> args, int boundMs) {
    return ToolProcess(program, std::move(args)).finish(boundMs);
}

ToolResult runTool(const std::string &program, std::vector<std::string> args, const Streams &streams, int boundMs) {
    return ToolProcess(program, std::move(args), streams).finish(boundMs);
}

std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    DIR *proc = ::opendir("/proc");
    while (dirent *e = proc ? ::readdir(proc) : nullptr) {
        std::ifstream stat(std::string("/proc/") + e->d_name + "/stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        // pid (comm) state ppid ...: comm may hold spaces and parentheses.
        const auto close = line.rfind(')');
        char state = 0;
        int ppid = 0;
        if (close != std::string::npos && std::sscanf(line.c_str() + close + 1, " %c %d", &state, &ppid) == 2 &&
            ppid == parent)
            out.push_back(std::stoi(e->d_name));
    }
    if (proc) ::closedir(proc);
    return out;
}

}  // namespace testsupport
