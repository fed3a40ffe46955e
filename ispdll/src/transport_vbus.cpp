// Emulated controllers on the local virtual bus.
#include <cerrno>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "protocol/device.h"
#include "posix/io.h"
#include "ispdll/src/transport.h"
#include "vbus/vbus.h"

namespace isp {
namespace {

class VbusTransport final : public Transport {
public:
    VbusTransport(posix::UniqueFd fd, std::string where, std::string serial)
        : fd_(std::move(fd)), where_(std::move(where)), serial_(std::move(serial)) {}

    Io send(const proto::Report &report, int timeoutMs) override {
        Io ready = waitFor(POLLOUT, timeoutMs);
        if (ready != Io::Ok) return ready;
        // One datagram: it goes whole or not at all.
        const ssize_t n = posix::retry([&] { return ::send(fd_.get(), report.data(), report.size(), MSG_NOSIGNAL); });
        return n == static_cast<ssize_t>(report.size()) ? Io::Ok : Io::Gone;
    }

    Io receive(proto::Report &report, int timeoutMs) override {
        Io ready = waitFor(POLLIN, timeoutMs);
        if (ready != Io::Ok) return ready;
        report.fill(0);
        const ssize_t n = posix::readSome(fd_.get(), report.data(), report.size());
        // A short datagram stays zero-padded; the decoder rejects it.
        return n > 0 ? Io::Ok : Io::Gone;
    }

    std::string where() const override { return where_; }
    std::string serial() const override { return serial_; }
    bool emulated() const override { return true; }

private:
    Io waitFor(short events, int timeoutMs) {
        pollfd p{fd_.get(), events, 0};
        const int n = posix::retry([&] { return ::poll(&p, 1, timeoutMs); });
        if (n == 0) return Io::Timeout;
        if (n < 0 || (p.revents & (POLLERR | POLLNVAL))) return Io::Gone;
        if ((p.revents & POLLHUP) && !(p.revents & POLLIN)) return Io::Gone;
        return Io::Ok;
    }

    posix::UniqueFd fd_;
    std::string where_, serial_;
};

// The kind of a refused connection, from the errno vbus::connectDevice left.
std::int32_t refusalKind(int error) {
    if (error == EBUSY) return ISP_ERR_IN_USE;
    if (error == EACCES) return ISP_ERR_ACCESS;
    if (error == ECONNREFUSED || error == ENOENT || error == ECONNRESET) return ISP_ERR_GONE;
    return ISP_ERR_SYSTEM;
}

// The serial of the device that took the connection: the description's,
// when the process serving the socket is the one it names; else that of
// the description the serving process holds now (a device plugged in at
// the same name between the look and the connect), "" when none is found.
std::string answeringSerial(const std::string &dir, const vbus::Description &d, int fd) {
    int peer = 0;
    if (!vbus::peerIsSameUser(fd, &peer) || d.pid == 0 || d.pid == peer) return d.serial;
    for (const auto &now : vbus::list(dir))
        if (now.pid == peer) return now.serial;
    return "";
}

}  // namespace

std::vector<VirtualController> virtualControllers(Notes *notes, std::vector<std::string> *passedOver) {
    std::vector<VirtualController> out;
    std::string error;
    auto dir = vbus::existingDirectory(&error);
    if (!dir) {
        if (!error.empty()) *notes += "virtual bus: " + error;
        return out;
    }
    std::string exhausted;
    for (const auto &d : vbus::list(*dir, passedOver, &exhausted))
        if (d.vendorId == device::kVendorId && d.productId == device::kProductId && d.hasSocket)
            out.push_back({vbus::socketPath(*dir, d.name), d.serial});
    if (!exhausted.empty()) notes->lookFailed("virtual bus: " + exhausted);
    return out;
}

std::unique_ptr<Transport> openVirtualController(const std::string &socket, Notes *notes) {
    std::string error;
    auto dir = vbus::directory(&error);
    if (!dir) {
        *notes += "virtual bus: " + error;
        return nullptr;
    }
    std::string exhausted;
    const auto plugged = vbus::list(*dir, nullptr, &exhausted);
    if (!exhausted.empty()) {
        notes->add(ISP_ERR_SYSTEM, {}, "virtual bus: " + exhausted);
        return nullptr;
    }
    for (const auto &d : plugged) {
        if (vbus::socketPath(*dir, d.name) != socket) continue;
        posix::UniqueFd fd(vbus::connectDevice(*dir, d, &error));
        if (!fd) {
            notes->add(refusalKind(errno), socket, error);
            return nullptr;
        }
        return std::make_unique<VbusTransport>(std::move(fd), socket, answeringSerial(*dir, d, fd.get()));
    }
    notes->add(ISP_ERR_GONE, socket, "no longer plugged");
    return nullptr;
}

}  // namespace isp
