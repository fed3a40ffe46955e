// corvane-emulator: plugs one emulated Tessaro controller, in bootloader
// mode, onto the local virtual bus until stopped (SIGINT/SIGTERM unplug it)
// or until its user program is started.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <optional>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "bootloader.h"
#include "options.h"
#include "vbus.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }
// SIGINT and SIGTERM are blocked except inside ppoll(), so that a signal
// cannot slip in between the look at g_stop and the wait.
sigset_t g_waitMask;

using Clock = std::chrono::steady_clock;
constexpr std::uint16_t kBootloaderProduct = 0x8022;
// Well beyond the 1 s a host waits for a reply, so that the host gives up
// first even on a loaded machine.
constexpr auto kPause = std::chrono::milliseconds(2500);

// Device time: at most one report per 1 ms frame in each direction, and a
// flash that is busy for a while after each page erase or write. Replies
// wait until the flash work before them is done; meanwhile the device goes
// on receiving, as a controller with a double-buffered endpoint does.
class Timeline {
public:
    explicit Timeline(std::chrono::microseconds frame) : frame_(frame) {}

    bool canReceive(Clock::time_point now) const { return nextIn_ <= now; }
    void received(Clock::time_point now) { nextIn_ = nextSlot(nextIn_, now); }
    void busy(std::chrono::microseconds work) { flashFree_ = std::max(Clock::now(), flashFree_) + work; }
    void queue(const isp::proto::Report &r) { out_.push_back({r, std::max(Clock::now(), flashFree_)}); }

    // The reply that may go out now, if any.
    std::optional<isp::proto::Report> due(Clock::time_point now) {
        if (out_.empty() || out_.front().due > now || nextOut_ > now) return std::nullopt;
        auto r = out_.front().report;
        out_.pop_front();
        nextOut_ = nextSlot(nextOut_, now);
        return r;
    }
    bool pending() const { return !out_.empty(); }
    // When something next becomes possible: a reply due, or (if `waitingForFrame`)
    // the next input frame. nullopt: nothing until input arrives.
    std::optional<Clock::time_point> nextEvent(bool waitingForFrame) const {
        std::optional<Clock::time_point> at;
        if (!out_.empty()) at = std::max(out_.front().due, nextOut_);
        if (waitingForFrame && (!at || nextIn_ < *at)) at = nextIn_;
        return at;
    }
    void drop() { out_.clear(); }

private:
    // The frame after the one just used. Frames keep the bus's beat: a
    // report taken a little after its slot (a late wake-up) still used it.
    Clock::time_point nextSlot(Clock::time_point slot, Clock::time_point now) const {
        return now - slot < frame_ ? slot + frame_ : now + frame_;
    }

    struct Outgoing {
        isp::proto::Report report;
        Clock::time_point due;
    };
    std::chrono::microseconds frame_;
    Clock::time_point nextIn_{}, nextOut_{}, flashFree_{};
    std::deque<Outgoing> out_;
};

class Device {
public:
    Device(const EmulatorOptions &o, std::string dir) : options_(o), dir_(std::move(dir)) {}
    ~Device() { unplug(); }

    bool plug() {
        vbus::removeStale(dir_);
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = vbus::socketPath(dir_, options_.name);
        if (path.size() >= sizeof addr.sun_path) return report("socket path too long");
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ::unlink(path.c_str());
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 1) != 0)
            return report(std::string("cannot listen on ") + path + ": " + std::strerror(errno));
        return describe(kBootloaderProduct, true);
    }

    bool describe(std::uint16_t product, bool hasSocket) {
        vbus::Description d;
        d.name = options_.name;
        d.vendorId = 0x04D9;
        d.productId = product;
        d.serial = options_.serial;
        d.interfaces = options_.interfaces;
        d.hasSocket = hasSocket;
        d.pid = ::getpid();
        std::string error;
        if (!vbus::writeDescription(dir_, d, &error)) return report(error);
        plugged_ = true;
        say("plugged %s %04x:%04x\n", options_.name.c_str(), d.vendorId, d.productId);
        return true;
    }

    void unplug() {
        if (!plugged_) return;
        ::unlink(vbus::descriptionPath(dir_, options_.name).c_str());
        ::unlink(vbus::socketPath(dir_, options_.name).c_str());
        if (client_ >= 0) ::close(client_);
        if (listener_ >= 0) ::close(listener_);
        client_ = listener_ = -1;
        plugged_ = false;
        say("unplugged %s after %u reports\n", options_.name.c_str(), reports_);
    }

    // Serves until unplugged; returns true when the user program was started.
    bool serve(emu::FlashMemory &flash) {
        emu::Timing timing;
        if (options_.fast) timing = {std::chrono::microseconds(0), std::chrono::microseconds(0), std::chrono::microseconds(0)};
        Timeline time(timing.frame);
        emu::Bootloader boot(
            flash, timing, options_.flashFaults, [&](const isp::proto::Report &r) { time.queue(r); },
            [&](std::chrono::microseconds work) { time.busy(work); });
        bool stalled = false, leaving = false;
        while (!g_stop) {
            auto now = Clock::now();
            while (auto reply = time.due(now)) send(*reply);
            if (leaving && !time.pending()) {
                say("started the application\n");
                return true;
            }
            if (pausedUntil_ && now >= *pausedUntil_) resume();
            isp::proto::Report r{};
            if (!awaitReport(time, !leaving && !pausedUntil_, r)) continue;
            time.received(Clock::now());
            const unsigned count = ++reports_;
            for (auto at : {options_.vanishAt, options_.stallAt, options_.garbageAt, options_.cutAt, options_.pauseAt})
                if (at == count) note("fault at report %u\n", count);
            if (options_.vanishAt == count) return false;
            if (options_.stallAt == count) stalled = true;
            if (stalled) continue;
            if (options_.garbageAt == count) {
                isp::proto::Report junk;
                junk.fill(0xA5);
                time.queue(junk);
                continue;
            }
            if (options_.cutAt == count) boot.armPowerCut();
            auto next = boot.handle(r);
            if (next == emu::Bootloader::Next::PowerCut) return false;
            leaving = next == emu::Bootloader::Next::Leave;
            if (options_.pauseAt == count) pause(count);
        }
        return false;
    }

private:
    __attribute__((format(printf, 2, 3))) void say(const char *format, ...) {
        if (options_.quiet) return;
        va_list args;
        va_start(args, format);
        std::vprintf(format, args);
        va_end(args);
        std::fflush(stdout);
    }

    __attribute__((format(printf, 2, 3))) void note(const char *format, ...) {
        if (!options_.verbose) return;
        va_list args;
        va_start(args, format);
        std::vfprintf(stderr, format, args);
        va_end(args);
    }

    bool report(const std::string &error) {
        std::fprintf(stderr, "corvane-emulator: %s\n", error.c_str());
        return false;
    }

    void send(const isp::proto::Report &r) {
        if (client_ >= 0) ::send(client_, r.data(), r.size(), MSG_NOSIGNAL);
    }

    void pause(unsigned count) {
        pausedUntil_ = Clock::now() + kPause;
        std::printf("paused after report %u\n", count);
        std::fflush(stdout);
    }
    void resume() {
        pausedUntil_.reset();
        std::printf("resumed\n");
        std::fflush(stdout);
    }

    // One host at a time: a second one is told who holds the device and
    // let go at once, so that it never waits in the listen queue.
    void acceptHost(Timeline &time) {
        int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        int pid = 0;
        if (fd < 0) return;
        if (!vbus::peerIsSameUser(fd, &pid)) {
            ::close(fd);
            return;
        }
        if (client_ >= 0 && hungUp(client_)) dropHost(time);
        if (client_ >= 0) {
            greet(fd, vbus::kBusy + std::to_string(holder_));
            ::close(fd);
            return;
        }
        greet(fd, vbus::kReady);
        note("host connected (pid %d)\n", pid);
        client_ = fd;
        holder_ = pid;
    }
    static bool hungUp(int fd) {
        pollfd p{fd, 0, 0};
        return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
    }
    // Replies still queued were for it alone.
    void dropHost(Timeline &time) {
        note("host left after %u reports\n", reports_);
        ::close(client_);
        client_ = -1;
        time.drop();
    }
    static void greet(int fd, const std::string &text) { ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }

    // Waits until a request can be taken from the host (accepting a host
    // first), or until a reply falls due. True with a request in `r`.
    bool awaitReport(Timeline &time, bool reading, isp::proto::Report &r) {
        const auto now = Clock::now();
        const bool takeInput = reading && time.canReceive(now);
        pollfd p[2] = {{listener_, POLLIN, 0}, {client_, static_cast<short>(takeInput ? POLLIN : 0), 0}};
        auto at = time.nextEvent(reading && !takeInput);
        if (pausedUntil_ && (!at || *pausedUntil_ < *at)) at = pausedUntil_;
        timespec wait{}, *timeout = nullptr;
        if (at) {
            auto ns = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(*at - now).count());
            wait = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
            timeout = &wait;
        }
        const int polled = client_;
        if (::ppoll(p, polled >= 0 ? 2 : 1, timeout, &g_waitMask) <= 0) return false;
        if (p[0].revents & POLLIN) acceptHost(time);
        if (client_ != polled || !(p[1].revents & (POLLIN | POLLHUP))) return false;
        if (pausedUntil_) {  // the host hung up: nobody is left to wait for
            resume();
            return false;
        }
        ssize_t n = ::recv(client_, r.data(), r.size(), 0);
        if (n <= 0) {
            dropHost(time);
            return false;
        }
        return true;
    }

    const EmulatorOptions &options_;
    std::string dir_;
    int listener_ = -1, client_ = -1;
    int holder_ = 0;  // the pid of the host connected as client_
    std::optional<Clock::time_point> pausedUntil_;
    bool plugged_ = false;
    unsigned reports_ = 0;  // received from hosts since plugged in
};

}  // namespace

int main(int argc, char **argv) {
    EmulatorOptions options = parseEmulatorOptions(argc, argv);
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    sigprocmask(SIG_BLOCK, &stopSignals, &g_waitMask);

    std::string error;
    auto dir = vbus::directory(&error);
    if (!dir) {
        std::fprintf(stderr, "corvane-emulator: virtual bus: %s\n", error.c_str());
        return 1;
    }
    emu::FlashMemory flash(options.flashPath);
    if (!flash.error().empty()) {
        std::fprintf(stderr, "corvane-emulator: %s\n", flash.error().c_str());
        return 1;
    }
    Device device(options, *dir);
    if (!device.plug()) return 1;
    bool started = device.serve(flash);
    device.unplug();
    if (started && options.appProduct) {
        if (!device.describe(*options.appProduct, false)) return 1;
        while (!g_stop) ::ppoll(nullptr, 0, nullptr, &g_waitMask);
        device.unplug();
    }
    return 0;
}
