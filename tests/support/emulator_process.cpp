#include "emulator_process.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <stdexcept>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_exit.h"
#include "posix/io.h"
#include "start_child.h"

namespace testsupport {

PrivateBus::PrivateBus() {
    char templ[] = "/tmp/corvane-test-XXXXXX";
    if (!::mkdtemp(templ)) throw std::runtime_error("mkdtemp failed");
    root_ = templ;
    if (const char *old = std::getenv("XDG_RUNTIME_DIR")) {
        previous_ = old;
        hadPrevious_ = true;
    }
    if (const char *old = std::getenv("CORVANE_TRUSTED_KEYS")) previousKeys_ = old;
    if (const char *old = std::getenv("XDG_STATE_HOME")) previousState_ = old;
    use();
}

void PrivateBus::use() const {
    ::setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
    ::setenv("CORVANE_TRUSTED_KEYS", keys().c_str(), 1);
    ::setenv("XDG_STATE_HOME", (root_ + "/state").c_str(), 1);
}

BusLooks::BusLooks(const PrivateBus &bus) {
    const std::string dir = bus.root() + "/corvane/bus";
    // Outer folder first, as mkdir makes one level only; the inotify watch below needs the folder
    // to exist.
    for (const std::string &level : {bus.root() + "/corvane", dir})
        if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
            throw std::runtime_error("mkdir " + level + " failed");
    inotify_ = ::inotify_init1(IN_CLOEXEC);
    if (inotify_ < 0 || ::inotify_add_watch(inotify_, dir.c_str(), IN_OPEN | IN_ONLYDIR) < 0)
        throw std::runtime_error("cannot watch " + dir);
}

BusLooks::~BusLooks() { ::close(inotify_); }

bool BusLooks::await(int boundMs) {
    pollfd p{inotify_, POLLIN, 0};
    if (isp::posix::retry([&] { return ::poll(&p, 1, boundMs); }) <= 0) return false;
    // One read takes as many queued events as fit, so several looks in quick succession can count
    // as one.
    alignas(inotify_event) char events[4096];
    return isp::posix::readSome(inotify_, events, sizeof events) > 0;
}

PrivateBus::~PrivateBus() {
    if (hadPrevious_) ::setenv("XDG_RUNTIME_DIR", previous_.c_str(), 1);
    else ::unsetenv("XDG_RUNTIME_DIR");
    if (previousKeys_) ::setenv("CORVANE_TRUSTED_KEYS", previousKeys_->c_str(), 1);
    else ::unsetenv("CORVANE_TRUSTED_KEYS");
    if (previousState_) ::setenv("XDG_STATE_HOME", previousState_->c_str(), 1);
    else ::unsetenv("XDG_STATE_HOME");
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
}

EmulatorProcess::EmulatorProcess(std::vector<std::string> args, bool notes) {
    int pipeFds[2];
    // Both ends close on exec, but the copies dup2 makes in the child do not carry the flag and
    // stay open.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_ = startChild(CORVANE_EMULATOR_PATH, args, [&] {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        if (notes) ::dup2(pipeFds[1], STDERR_FILENO);
    });
    ::close(pipeFds[1]);
    out_ = pipeFds[0];
    // The parent's write end is closed by now, so a child that dies ends the stream and
    // awaitLine() returns false without waiting out its bound.
    plugged_ = awaitLine("plugged");
}

std::unique_ptr<EmulatorProcess> EmulatorProcess::fast(const std::string &flashFile, std::vector<std::string> extra) {
    std::vector<std::string> args = {"--fast", "--flash", flashFile};
    args.insert(args.end(), extra.begin(), extra.end());
    return std::make_unique<EmulatorProcess>(args);
}

EmulatorProcess::~EmulatorProcess() {
    unplug();
    if (out_ >= 0) ::close(out_);
}

void EmulatorProcess::unplug() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGTERM);
    // SIGTERM gets the default bound to work; SIGKILL cannot be ignored, so the waitpid after it
    // may block.
    if (!awaitExit()) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

void EmulatorProcess::signal(int sig) {
    if (pid_ > 0) ::kill(pid_, sig);
}

bool EmulatorProcess::awaitExit(int boundMs) {
    if (pid_ <= 0) return true;
    if (!awaitChildExit(pid_, boundMs)) return false;
    pid_ = -1;
    return true;
}

// Lines that do not match are dropped, so lines must be awaited in the order they are printed.
// Whatever follows the match stays in buffered_ for the next call.
bool EmulatorProcess::awaitLine(const std::string &prefix, int boundMs, std::string *whole) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        for (auto nl = buffered_.find('\n'); nl != std::string::npos; nl = buffered_.find('\n')) {
            std::string line = buffered_.substr(0, nl);
            buffered_.erase(0, nl + 1);
            if (line.rfind(prefix, 0) == 0) {
                if (whole) *whole = line;
                return true;
            }
        }
        // Recomputed on each pass so that the bound covers the whole call, however many other
        // lines arrive.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd p{out_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
        char chunk[256];
        ssize_t n = ::read(out_, chunk, sizeof chunk);
        if (n <= 0) return false;
        buffered_.append(chunk, static_cast<std::size_t>(n));
    }
}

std::vector<unsigned char> readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeFile(const std::string &path, const std::vector<unsigned char> &bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace testsupport
