#include "vbus/vbus.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace vbus {
namespace {

// A level of the bus path must be a real directory of ours that nobody
// else may write to.
bool isPrivateDir(const std::string &path, std::string *error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        *error = "lstat " + path + ": " + std::strerror(errno);
        return false;
    }
    if (!S_ISDIR(st.st_mode)) {
        *error = path + " is not a directory";
        return false;
    }
    if (st.st_uid != ::getuid()) {
        *error = path + " is owned by another user";
        return false;
    }
    if (st.st_mode & (S_IWGRP | S_IWOTH)) {
        *error = path + " is group or world writable";
        return false;
    }
    return true;
}

bool ensurePrivateDir(const std::string &path, std::string *error) {
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        *error = "mkdir " + path + ": " + std::strerror(errno);
        return false;
    }
    return isPrivateDir(path, error);
}

}  // namespace

std::vector<std::string> directoryLevels() {
    const char *runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::string base =
        runtime && runtime[0] == '/' ? std::string(runtime) + "/corvane" : "/tmp/corvane-" + std::to_string(::getuid());
    return {base, base + "/bus"};
}

std::optional<std::string> directory(std::string *error) {
    std::string scratch;
    if (!error) error = &scratch;
    for (const auto &level : directoryLevels())
        if (!ensurePrivateDir(level, error)) return std::nullopt;
    return directoryLevels().back();
}

std::optional<std::string> existingDirectory(std::string *error) {
    std::string scratch;
    if (!error) error = &scratch;
    error->clear();
    for (const auto &level : directoryLevels()) {
        if (::access(level.c_str(), F_OK) != 0 && errno == ENOENT) return std::nullopt;
        if (!isPrivateDir(level, error)) return std::nullopt;
    }
    return directoryLevels().back();
}

std::string descriptionPath(const std::string &dir, const std::string &name) {
    return dir + "/" + name + kDescriptionSuffix;
}

std::string socketPath(const std::string &dir, const std::string &name) { return dir + "/" + name + ".sock"; }

std::optional<std::string> deviceName(const std::string &fileName) {
    const std::string suffix = kDescriptionSuffix;
    if (fileName.size() <= suffix.size() ||
        fileName.compare(fileName.size() - suffix.size(), suffix.size(), suffix) != 0)
        return std::nullopt;
    return fileName.substr(0, fileName.size() - suffix.size());
}

std::optional<Description> readDescription(const std::string &path) {
    auto name = deviceName(path.substr(path.find_last_of('/') + 1));  // npos + 1 is 0
    if (!name) return std::nullopt;
    std::ifstream in(path);
    if (!in) return std::nullopt;
    Description d;
    d.name = *name;
    bool haveVendor = false, haveProduct = false;
    std::string line;
    while (std::getline(in, line)) {
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        char *end = nullptr;
        const bool decimal = key == "interfaces" || key == "pid";
        unsigned long number = std::strtoul(value.c_str(), &end, decimal ? 10 : 16);
        bool numeric = !value.empty() && end && *end == '\0' && number <= (key == "pid" ? 0x3FFFFF : 0xFFFF);
        if (key == "vendor" && numeric) {
            d.vendorId = static_cast<std::uint16_t>(number);
            haveVendor = true;
        } else if (key == "product" && numeric) {
            d.productId = static_cast<std::uint16_t>(number);
            haveProduct = true;
        } else if (key == "serial") {
            d.serial = value;
        } else if (key == "interfaces" && numeric && number >= 1 && number <= 8) {
            d.interfaces = static_cast<int>(number);
        } else if (key == "pid" && numeric) {
            d.pid = static_cast<int>(number);
        } else if (key == "socket") {
            d.hasSocket = value == "yes";
        }
    }
    if (!haveVendor || !haveProduct) return std::nullopt;
    return d;
}

namespace {

// Every readable description on the bus, whether its process lives or not.
std::vector<Description> readAll(const std::string &dir) {
    std::vector<Description> devices;
    DIR *d = ::opendir(dir.c_str());
    if (!d) return devices;
    while (dirent *entry = ::readdir(d))
        if (auto desc = readDescription(dir + "/" + entry->d_name)) devices.push_back(*desc);
    ::closedir(d);
    return devices;
}

}  // namespace

std::vector<Description> list(const std::string &dir) {
    auto devices = readAll(dir);
    std::erase_if(devices, [](const Description &d) { return !alive(d); });
    std::sort(devices.begin(), devices.end(),
              [](const Description &a, const Description &b) { return a.name < b.name; });
    return devices;
}

bool alive(const Description &d) {
    if (d.pid <= 0) return true;
    if (::kill(d.pid, 0) != 0 && errno == ESRCH) return false;
    // A process that has ended but not been reaped yet is as dead.
    std::ifstream stat("/proc/" + std::to_string(d.pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const auto name = text.rfind(')');
    return name == std::string::npos || name + 2 >= text.size() || (text[name + 2] != 'Z' && text[name + 2] != 'X');
}

void removeStale(const std::string &dir) {
    for (const auto &d : readAll(dir)) {
        if (alive(d)) continue;
        ::unlink(socketPath(dir, d.name).c_str());
        ::unlink(descriptionPath(dir, d.name).c_str());
    }
}

bool writeDescription(const std::string &dir, const Description &d, std::string *error) {
    std::string final = descriptionPath(dir, d.name);
    std::string temp = dir + "/." + d.name + ".tmp";
    {
        std::ofstream out(temp, std::ios::trunc);
        char ids[64];
        std::snprintf(ids, sizeof ids, "vendor=%04x\nproduct=%04x\n", d.vendorId, d.productId);
        out << ids << "serial=" << d.serial << "\ninterfaces=" << d.interfaces
            << "\nsocket=" << (d.hasSocket ? "yes" : "no") << "\n";
        if (d.pid > 0) out << "pid=" << d.pid << "\n";
        if (!out.flush()) {
            *error = "write " + temp + " failed";
            return false;
        }
    }
    if (::rename(temp.c_str(), final.c_str()) != 0) {
        *error = "rename " + final + ": " + std::strerror(errno);
        ::unlink(temp.c_str());
        return false;
    }
    return true;
}

bool peerIsSameUser(int fd, int *pid) {
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::getuid()) return false;
    if (pid) *pid = cred.pid;
    return true;
}

namespace {

// The device's answer to a new connection; false with *error set when it
// did not take it.
bool awaitGreeting(int fd, const std::string &path, std::string *error) {
    pollfd p{fd, POLLIN, 0};
    int n;
    do n = ::poll(&p, 1, kGreetingTimeoutMs);
    while (n < 0 && errno == EINTR);
    if (n == 0) {
        *error = path + ": in use by another program (the device did not take the connection within " +
                 std::to_string(kGreetingTimeoutMs) + " ms)";
        errno = EBUSY;
        return false;
    }
    char text[32] = {};
    const ssize_t got = n > 0 ? ::recv(fd, text, sizeof text - 1, 0) : -1;
    if (got > 0 && std::strcmp(text, kReady) == 0) return true;
    const std::size_t busy = std::strlen(kBusy);
    if (got > 0 && std::strncmp(text, kBusy, busy) == 0) {
        *error = path + ": in use by another program (pid " + std::string(text + busy) + ")";
        errno = EBUSY;
        return false;
    }
    *error = path + ": the device closed the connection";
    errno = ECONNRESET;
    return false;
}

}  // namespace

int connectDevice(const std::string &dir, const Description &d, std::string *error) {
    std::string path = socketPath(dir, d.name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        *error = "socket path too long: " + path;
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a device whose queue is full refuses at once instead of
    // holding us until it accepts.
    int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *error = std::string("socket: ") + std::strerror(errno);
        return -1;
    }
    auto refuse = [&](std::string why, int kind) {
        *error = std::move(why);
        ::close(fd);
        errno = kind;
        return -1;
    };
    if (::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (errno == EAGAIN)
            return refuse(path + ": in use by another program (the device takes no more connections)", EBUSY);
        return refuse("connect " + path + ": " + std::strerror(errno), errno);
    }
    if (!peerIsSameUser(fd)) return refuse("device " + path + " belongs to another user", EACCES);
    if (!awaitGreeting(fd, path, error)) return refuse(*error, errno);
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

}  // namespace vbus
