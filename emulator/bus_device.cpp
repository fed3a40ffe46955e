#include "emulator/bus_device.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "emulator/bootloader.h"
#include "emulator/stop_signals.h"
#include "ispdll/shared/device.h"
#include "vbus/vbus.h"

namespace emu {
namespace {

// Well beyond the time a host waits for a reply, so that the host gives up
// first even on a loaded machine.
constexpr auto kPause = std::chrono::milliseconds(device::kReplyTimeoutMs * 5 / 2);

}  // namespace

bool BusDevice::plug() {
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
    return describe(device::kProductId, true);
}

bool BusDevice::describe(std::uint16_t product, bool hasSocket) {
    vbus::Description d;
    d.name = options_.name;
    d.vendorId = device::kVendorId;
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

void BusDevice::unplug() {
    if (!plugged_) return;
    ::unlink(vbus::descriptionPath(dir_, options_.name).c_str());
    ::unlink(vbus::socketPath(dir_, options_.name).c_str());
    if (client_ >= 0) ::close(client_);
    if (listener_ >= 0) ::close(listener_);
    client_ = listener_ = -1;
    plugged_ = false;
    say("unplugged %s after %u reports\n", options_.name.c_str(), reports_);
}

bool BusDevice::serve(FlashMemory &flash) {
    Timing timing;
    if (options_.fast)
        timing = {std::chrono::microseconds(0), std::chrono::microseconds(0), std::chrono::microseconds(0)};
    Timeline time(timing.frame);
    Bootloader boot(
        flash, timing, options_.flashFaults, [&](const isp::proto::Report &r) { time.queue(r); },
        [&](std::chrono::microseconds work) { time.busy(work); });
    bool stalled = false, leaving = false;
    while (!stopRequested()) {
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
        if (next == Bootloader::Next::PowerCut) return false;
        leaving = next == Bootloader::Next::Leave;
        if (options_.pauseAt == count) pause(count);
    }
    return false;
}

void BusDevice::say(const char *format, ...) {
    if (options_.quiet) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    std::fflush(stdout);
}

void BusDevice::note(const char *format, ...) {
    if (!options_.verbose) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

bool BusDevice::report(const std::string &error) {
    std::fprintf(stderr, "corvane-emulator: %s\n", error.c_str());
    return false;
}

void BusDevice::send(const isp::proto::Report &r) {
    if (client_ >= 0) ::send(client_, r.data(), r.size(), MSG_NOSIGNAL);
}

void BusDevice::pause(unsigned count) {
    pausedUntil_ = Clock::now() + kPause;
    std::printf("paused after report %u\n", count);
    std::fflush(stdout);
}
void BusDevice::resume() {
    pausedUntil_.reset();
    std::printf("resumed\n");
    std::fflush(stdout);
}

// One host at a time: a second one is told who holds the device and
// let go at once, so that it never waits in the listen queue.
void BusDevice::acceptHost(Timeline &time) {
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
bool BusDevice::hungUp(int fd) {
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}
// Replies still queued were for it alone.
void BusDevice::dropHost(Timeline &time) {
    note("host left after %u reports\n", reports_);
    ::close(client_);
    client_ = -1;
    time.drop();
}
void BusDevice::greet(int fd, const std::string &text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

bool BusDevice::awaitReport(Timeline &time, bool reading, isp::proto::Report &r) {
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
    if (::ppoll(p, polled >= 0 ? 2 : 1, timeout, waitMask()) <= 0) return false;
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

}  // namespace emu
