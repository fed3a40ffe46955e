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
    VbusTransport(posix::UniqueFd fd, std::string where) : fd_(std::move(fd)), where_(std::move(where)) {}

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
    std::string where_;
};

// The kind of a refused connection, from the errno vbus::connectDevice left.
std::int32_t refusalKind(int error) {
    if (error == EBUSY) return ISP_ERR_IN_USE;
    if (error == EACCES) return ISP_ERR_ACCESS;
    if (error == ECONNREFUSED || error == ENOENT || error == ECONNRESET) return ISP_ERR_GONE;
    return ISP_ERR_SYSTEM;
}

}  // namespace

std::vector<VirtualController> virtualControllers(Notes *notes, std::vector<std::string> *passedOver) {
    std::vector<VirtualController> out;
    std::string error;
    auto dir = vbus::existingDirectory(&error);
    if (!dir) {
        if (!error.empty()) *notes += "virtual bus: " + error + "; ";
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
        *notes += "virtual bus: " + error + "; ";
        return nullptr;
    }
    std::string exhausted;
    const auto plugged = vbus::list(*dir, nullptr, &exhausted);
    if (!exhausted.empty()) {
        notes->add(ISP_ERR_SYSTEM, "virtual bus: " + exhausted + "; ");
        return nullptr;
    }
    for (const auto &d : plugged) {
        if (vbus::socketPath(*dir, d.name) != socket) continue;
        posix::UniqueFd fd(vbus::connectDevice(*dir, d, &error));
        if (!fd) {
            notes->add(refusalKind(errno), error + "; ");
            return nullptr;
        }
        return std::make_unique<VbusTransport>(std::move(fd), socket);
    }
    notes->add(ISP_ERR_GONE, socket + ": no longer plugged; ");
    return nullptr;
}

}  // namespace isp
