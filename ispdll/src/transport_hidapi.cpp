// Real controllers through hidapi's hidraw backend.
#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <system_error>
#include <thread>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "protocol/device.h"
#include "ispdll/src/owners.h"
#include "posix/io.h"
#include "ispdll/src/transport.h"

namespace isp {
namespace {

std::string narrow(const wchar_t *text) {
    if (!text) return "unknown error";
    std::string out;
    for (; *text; ++text) out += (*text < 0x80) ? static_cast<char>(*text) : '?';
    return out;
}

// The kind of failure an open() of a controller's node met.
std::int32_t openFailureKind(int error) {
    if (error == EACCES || error == EPERM) return ISP_ERR_ACCESS;
    if (error == ENOENT || error == ENODEV || error == ENXIO) return ISP_ERR_GONE;
    return ISP_ERR_SYSTEM;
}

// hidapi's calls that touch no one device (hid_init, hid_enumerate, and
// hid_open_path with the global error text hid_error(NULL) reads) share
// state across the process: sessions in several threads take them one at
// a time. A device's own calls (its reads) need no lock.
std::mutex &hidGlobals() {
    static std::mutex mutex;
    return mutex;
}

// Called with hidGlobals() held.
bool hidReady(Notes *notes) {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = hid_init() == 0; });
    if (!ready) *notes += "hid_init failed";
    return ready;
}

// The pid holding an flock on the file behind fd, from /proc/locks; 0 when
// it cannot be told (another pid namespace, or the lock just went).
long lockHolder(int fd) {
    struct stat st;
    if (::fstat(fd, &st) != 0) return 0;
    char id[64];
    std::snprintf(id, sizeof id, "%02x:%02x:%lu", major(st.st_dev), minor(st.st_dev),
                  static_cast<unsigned long>(st.st_ino));
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream fields(line);
        std::string number, kind, advisory, mode, device;
        long pid = 0;
        if (fields >> number >> kind >> advisory >> mode >> pid >> device && kind == "FLOCK" && device == id)
            return pid;
    }
    return 0;
}

// hidraw lets any number of processes open a node; an advisory lock on a
// descriptor of our own keeps a second corvane off a controller in use.
// Returns the locked descriptor (blocking, for the writer), or an empty one
// with *notes saying why.
posix::UniqueFd lockNode(const std::string &node, Notes *notes) {
    posix::UniqueFd fd(::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
        const int error = errno;
        std::string why = std::string("cannot open: ") + std::strerror(error);
        if (error == EACCES || error == EPERM)
            why +=
                " (the udev rule 70-tessaro-bootloader.rules grants access to the controller to the user at the "
                "seat and to the members of the group plugdev; the corvane package installs it "
                "as " CORVANE_UDEV_RULES_DIR "/70-tessaro-bootloader.rules: see README, \"Install\")";
        notes->add(openFailureKind(error), node, why);
        return {};
    }
    if (posix::retry([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
        const int error = errno;
        if (error == EWOULDBLOCK) {
            long pid = lockHolder(fd.get());
            notes->add(ISP_ERR_IN_USE, node,
                       "in use by another program" + (pid > 0 ? " (pid " + std::to_string(pid) + ")" : std::string()));
        } else {
            notes->add(ISP_ERR_SYSTEM, node, std::string("cannot lock: ") + std::strerror(error));
        }
        return {};
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Sends reports through the locked descriptor, from a thread of its own.
// A hidraw write is a synchronous USB transfer that only the kernel's own
// timeout ends (5 s in usbhid), O_NONBLOCK or not; send() waits for it only
// as long as its caller asked. The thread writes through its own descriptor
// so that it never touches hidapi's device, which keeps per-device state
// that is not safe across threads; hidapi's handle is the reader's alone.
// The descriptor, and with it the lock, goes when the writer does; only a
// write still on its way keeps it, in the thread, until the write has
// ended, so that no other program takes the controller while a report of
// ours may still go out. (Closing it at once otherwise matters: a process
// that forks right after would pass on a copy nobody closes.)
class Writer {
public:
    explicit Writer(posix::UniqueFd fd) : state_(std::make_shared<State>()) {
        state_->fd = std::move(fd);
        std::thread([state = state_] { state->run(); }).detach();
    }
    ~Writer() {
        std::lock_guard lock(state_->mutex);
        state_->closing = true;
        if (!state_->writing) state_->fd.reset();
        state_->changed.notify_all();
    }
    Writer(const Writer &) = delete;
    Writer &operator=(const Writer &) = delete;

    Io send(const proto::Report &report, int timeoutMs) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
        std::unique_lock lock(state_->mutex);
        auto settled = [this] { return state_->gone || !state_->writing; };
        // The report before may still be on its way: this one goes after it.
        if (!state_->changed.wait_until(lock, deadline, settled)) return Io::Timeout;
        if (state_->gone) return Io::Gone;
        // Report id 0 first: the bootloader's reports are unnumbered.
        state_->buffer.fill(0);
        std::copy(report.begin(), report.end(), state_->buffer.begin() + 1);
        state_->writing = true;
        state_->changed.notify_all();
        if (!state_->changed.wait_until(lock, deadline, settled)) return Io::Timeout;
        return state_->gone ? Io::Gone : Io::Ok;
    }

private:
    struct State {
        std::mutex mutex;
        std::condition_variable changed;
        posix::UniqueFd fd;
        std::array<unsigned char, proto::kReportSize + 1> buffer{};
        bool writing = false;  // buffer holds a report not yet written
        bool gone = false;
        bool closing = false;

        void run() {
            std::unique_lock lock(mutex);
            for (;;) {
                changed.wait(lock, [this] { return writing || closing; });
                if (!writing) return;
                const auto report = buffer;
                lock.unlock();
                const int error = posix::writeAll(fd.get(), report.data(), report.size());
                lock.lock();
                // The kernel's own timeout leaves the link as it was.
                if (error != 0 && error != ETIMEDOUT) gone = true;
                writing = false;
                changed.notify_all();
            }
        }
    };
    std::shared_ptr<State> state_;
};

class HidTransport final : public Transport {
public:
    HidTransport(HidDevicePtr device, posix::UniqueFd lock, std::string path, std::string serial)
        : device_(std::move(device)), writer_(std::move(lock)), path_(std::move(path)), serial_(std::move(serial)) {}

    Io send(const proto::Report &report, int timeoutMs) override { return writer_.send(report, timeoutMs); }

    Io receive(proto::Report &report, int timeoutMs) override {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
        for (;;) {
            report.fill(0);
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            errno = 0;
            int n = hid_read_timeout(device_.get(), report.data(), report.size(), static_cast<int>(std::max(0L, left)));
            // hidapi ends its poll() on a signal as if the device had gone.
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) return Io::Gone;
            if (n > 0) return Io::Ok;
            if (left <= 0) return Io::Timeout;
        }
    }

    std::string where() const override { return path_; }
    std::string serial() const override { return serial_; }
    bool emulated() const override { return false; }

private:
    HidDevicePtr device_;
    Writer writer_;
    std::string path_, serial_;
};

}  // namespace

std::string hidSerial(const std::string &node) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) return "";
    UdevPtr u(udev_new());
    if (!u) return "";
    UdevDevicePtr dev(udev_device_new_from_devnum(u.get(), 'c', st.st_rdev));
    if (!dev) return "";
    // The parent is owned by dev.
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
    const char *serial = usb ? udev_device_get_sysattr_value(usb, "serial") : nullptr;
    return serial ? serial : "";
}

std::vector<std::string> hidControllerNodes(Notes *notes) {
    std::vector<std::string> nodes;
    std::lock_guard lock(hidGlobals());
    if (!hidReady(notes)) return nodes;
    HidEnumerationPtr list(hid_enumerate(device::kVendorId, device::kProductId));
    for (hid_device_info *d = list.get(); d; d = d->next) nodes.push_back(d->path);
    return nodes;
}

std::unique_ptr<Transport> openHidController(const std::string &node, Notes *notes) {
    std::unique_lock globals(hidGlobals());
    if (!hidReady(notes)) return nullptr;
    posix::UniqueFd lock = lockNode(node, notes);
    if (!lock) return nullptr;
    HidDevicePtr device(hid_open_path(node.c_str()));
    if (!device) {
        notes->add(openFailureKind(errno), node, narrow(hid_error(nullptr)));
        return nullptr;
    }
    globals.unlock();
    // Read once the node is held: a controller plugged in at its name
    // before that is the one that answers, and is named.
    const std::string serial = hidSerial(node);
    try {
        return std::make_unique<HidTransport>(std::move(device), std::move(lock), node, serial);
    } catch (const std::system_error &e) {
        notes->add(ISP_ERR_SYSTEM, node, std::string("cannot start its writer: ") + e.what());
        return nullptr;
    }
}

}  // namespace isp
