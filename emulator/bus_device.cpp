/*
 * Offers the emulated controller to local hosts over a Unix sequenced-packet socket, so that each
 * read takes one whole report. plug() listens before it writes the description, and a host that
 * finds the description can therefore connect. After that the caller loops on await(), which
 * accepts newcomers, notices hangups and reads reports, while send() answers whoever client_
 * holds. unplug() takes the description away first, then the socket and both descriptors.
 */
#include "emulator/bus_device.h"

#include <cerrno>
#include <cstring>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "emulator/lines.h"
#include "emulator/stop_signals.h"
#include "protocol/device.h"
#include "posix/io.h"
#include "vbus/vbus.h"

namespace emu {

bool BusDevice::plug() {
    vbus::removeStale(dir_);
    listener_.reset(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::string path = vbus::socketPath(dir_, options_.name);
    // The terminating NUL has to fit as well: a path exactly as long as sun_path is refused.
    if (path.size() >= sizeof addr.sun_path) return report("socket path too long");
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    ::unlink(path.c_str());
    // bind fails on a path that already exists, hence the unlink before it.
    if (!listener_ || ::bind(listener_.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
        ::listen(listener_.get(), 1) != 0)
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
    lines::plugged(options_.quiet, options_.name, d.vendorId, d.productId);
    return true;
}

void BusDevice::unplug() {
    // The destructor calls this too, so a second call must neither print nor unlink again.
    if (!plugged_) return;
    ::unlink(vbus::descriptionPath(dir_, options_.name).c_str());
    ::unlink(vbus::socketPath(dir_, options_.name).c_str());
    client_.reset();
    listener_.reset();
    plugged_ = false;
    lines::unplugged(options_.quiet, options_.name, reports_);
}

void BusDevice::send(const isp::proto::Report &r) {
    // With MSG_NOSIGNAL a host that has gone costs an error, not a SIGPIPE. The result is dropped,
    // since await() sees the hangup.
    if (client_) ::send(client_.get(), r.data(), r.size(), MSG_NOSIGNAL);
}

std::string BusDevice::holder() const { return client_ ? "pid " + std::to_string(holder_) : "nobody"; }

// One host at a time: a second one is told who holds the device and
// let go at once, so that it never waits in the listen queue.
bool BusDevice::acceptHost() {
    isp::posix::UniqueFd fd(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    int pid = 0;
    if (!fd || !vbus::peerIsSameUser(fd.get(), &pid)) return false;
    // The holder may have closed its end without await() having read that yet. Dropping it here
    // lets the newcomer in instead of calling it busy, and the true returned makes await() report
    // HostLeft.
    const bool left = client_ && hungUp(client_.get());
    if (left) dropHost();
    if (client_) {
        greet(fd.get(), vbus::kBusy + std::to_string(holder_));
        return false;
    }
    greet(fd.get(), vbus::kReady);
    note("host connected (pid %d)\n", pid);
    client_ = std::move(fd);
    holder_ = pid;
    return left;
}
bool BusDevice::hungUp(int fd) {
    // poll reports POLLHUP even with no events requested, and the zero timeout keeps this from
    // blocking.
    pollfd p{fd, 0, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLHUP);
}
void BusDevice::dropHost() {
    note("host left after %u reports\n", reports_);
    client_.reset();
}
void BusDevice::greet(int fd, const std::string &text) {
    ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
}

// A host that hung up is read to the end first: what it sent before it
// left was on the wire.
Link::Event BusDevice::await(const Wait &w, isp::proto::Report &r) {
    // When not reading, the client is still watched for a hangup.
    pollfd p[2] = {{listener_.get(), POLLIN, 0}, {client_.get(), static_cast<short>(w.reading ? POLLIN : 0), 0}};
    timespec storage{};
    const int polled = client_.get();
    if (::ppoll(p, polled >= 0 ? 2 : 1, timeUntil(w.until, &storage), waitMask()) <= 0) return Event::None;
    if ((p[0].revents & POLLIN) && acceptHost()) return Event::HostLeft;
    // A host accepted just now was not in this poll, so p[1] says nothing about it; the next call
    // polls it.
    if (client_.get() != polled || !(p[1].revents & (POLLIN | POLLHUP))) return Event::None;
    ssize_t n = isp::posix::readSome(client_.get(), r.data(), r.size());
    // Zero is the end of the connection, below zero a read error; both let the host go.
    if (n <= 0) {
        dropHost();
        return Event::HostLeft;
    }
    return Event::Report;
}

}  // namespace emu
