// Real controllers through hidapi's hidraw backend.
#include <hidapi/hidapi.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "ispdll/shared/device.h"
#include "ispdll/src/transport.h"

namespace isp {
namespace {

std::string narrow(const wchar_t *text) {
    if (!text) return "unknown error";
    std::string out;
    for (; *text; ++text) out += (*text < 0x80) ? static_cast<char>(*text) : '?';
    return out;
}

bool hidReady(std::string *notes) {
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] { ready = hid_init() == 0; });
    if (!ready) *notes += "hid_init failed; ";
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
// Returns the locked descriptor, or -1 with *notes saying why.
int lockNode(const std::string &node, std::string *notes) {
    int fd = ::open(node.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        *notes += node + ": cannot open: " + std::strerror(error);
        if (error == EACCES || error == EPERM)
            *notes +=
                " (the udev rule 70-tessaro-bootloader.rules grants access to the controller to the user at "
                "the seat and to the members of the group plugdev; see README, \"Install\")";
        *notes += "; ";
        return -1;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        int error = errno;
        if (error == EWOULDBLOCK) {
            long pid = lockHolder(fd);
            *notes +=
                node + ": in use by another program" + (pid > 0 ? " (pid " + std::to_string(pid) + ")" : "") + "; ";
        } else {
            *notes += node + ": cannot lock: " + std::strerror(error) + "; ";
        }
        ::close(fd);
        return -1;
    }
    return fd;
}

class HidTransport final : public Transport {
public:
    HidTransport(hid_device *device, int lock, std::string path)
        : device_(device), lock_(lock), path_(std::move(path)) {}
    ~HidTransport() override {
        hid_close(device_);
        ::close(lock_);
    }

    Io send(const proto::Report &report, int /*timeoutMs*/) override {
        // Report id 0 first: the bootloader's reports are unnumbered. The
        // kernel bounds an interrupt OUT transfer with its own timeout.
        unsigned char buffer[proto::kReportSize + 1] = {0};
        std::copy(report.begin(), report.end(), buffer + 1);
        return hid_write(device_, buffer, sizeof buffer) < 0 ? Io::Gone : Io::Ok;
    }

    Io receive(proto::Report &report, int timeoutMs) override {
        report.fill(0);
        int n = hid_read_timeout(device_, report.data(), report.size(), timeoutMs);
        if (n < 0) return Io::Gone;
        return n == 0 ? Io::Timeout : Io::Ok;
    }

    std::string where() const override { return path_; }
    bool emulated() const override { return false; }

private:
    hid_device *device_;
    int lock_;
    std::string path_;
};

}  // namespace

std::vector<std::string> hidControllerNodes(std::string *notes) {
    std::vector<std::string> nodes;
    if (!hidReady(notes)) return nodes;
    hid_device_info *list = hid_enumerate(device::kVendorId, device::kProductId);
    for (hid_device_info *d = list; d; d = d->next) nodes.push_back(d->path);
    hid_free_enumeration(list);
    return nodes;
}

std::unique_ptr<Transport> openHidController(const std::string &node, std::string *notes) {
    if (!hidReady(notes)) return nullptr;
    int lock = lockNode(node, notes);
    if (lock < 0) return nullptr;
    hid_device *device = hid_open_path(node.c_str());
    if (!device) {
        *notes += node + ": " + narrow(hid_error(nullptr)) + "; ";
        ::close(lock);
        return nullptr;
    }
    return std::make_unique<HidTransport>(device, lock, node);
}

}  // namespace isp
