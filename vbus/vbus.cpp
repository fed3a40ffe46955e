#include "vbus/vbus.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "posix/io.h"

namespace vbus {
namespace {

// A level of the bus path must be a real directory of ours that nobody
// else may write to.
bool isPrivate(const std::string &path, const struct stat &st, std::string *error) {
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

bool isPrivateDir(const std::string &path, std::string *error) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
        *error = "lstat " + path + ": " + std::strerror(errno);
        return false;
    }
    return isPrivate(path, st, error);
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

namespace {

using isp::posix::retry;
using isp::posix::UniqueFd;

// Out of a resource of this process or the system: no answer about what
// was looked at.
bool isExhaustion(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

// The bus folder, opened once without following a link, and checked on
// that descriptor: what is then read through it is what was checked.
// *exhausted (if given) tells a failure for want of a resource.
UniqueFd openFolder(const std::string &dir, std::string *error, bool *exhausted = nullptr) {
    UniqueFd fd(retry([&] { return ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); }));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0) {
        const int e = errno;
        *error = dir + ": " + std::strerror(e);
        if (exhausted) *exhausted = isExhaustion(e);
        return {};
    }
    if (!isPrivate(dir, st, error)) return {};
    return fd;
}

std::string kindOf(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device node";
    if (S_ISDIR(mode)) return "a directory";
    return "not a regular file";
}

// True while another open file of the description holds its lock.
bool isHeld(int fd) {
    struct flock probe {};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    // Where locks cannot be asked about, the description's word stands.
    if (retry([&] { return ::fcntl(fd, F_OFD_GETLK, &probe); }) != 0) return true;
    return probe.l_type != F_UNLCK;
}

bool holdForLife(int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    return retry([&] { return ::fcntl(fd, F_OFD_SETLK, &lock); }) == 0;
}

std::optional<Description> parse(const std::string &name, const std::string &text) {
    Description d;
    d.name = name;
    bool haveVendor = false, haveProduct = false;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        at = end + 1;
        auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        char *stop = nullptr;
        const bool decimal = key == "interfaces" || key == "pid";
        unsigned long number = std::strtoul(value.c_str(), &stop, decimal ? 10 : 16);
        bool numeric = !value.empty() && stop && *stop == '\0' && number <= (key == "pid" ? 0x3FFFFF : 0xFFFF);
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

// The description `file` in the folder open as folder: only a regular file
// of ours, opened without following a link or waiting on a FIFO, and read
// up to a bound. nullopt with *why set when it is passed over, with *why
// empty when it is no description's name or has gone meanwhile; with
// *exhausted (if given) set when it could not be read for want of a
// resource, which says nothing of the file.
std::optional<Description> readEntry(int folder, const std::string &file, std::string *why, struct stat *seen = nullptr,
                                     bool *exhausted = nullptr) {
    why->clear();
    if (exhausted) *exhausted = false;
    const auto name = deviceName(file);
    if (!name) return std::nullopt;
    struct stat st {};
    // Looked at before opening: a FIFO or a device node is never opened.
    if (::fstatat(folder, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) *why = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = kindOf(st.st_mode) + ", not a file";
        return std::nullopt;
    }
    UniqueFd fd(retry(
        [&] { return ::openat(folder, file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); }));
    if (!fd) {
        const int e = errno;
        if (e == ELOOP) *why = "a symbolic link, not a file";
        else if (e != ENOENT) *why = std::strerror(e);
        if (exhausted) *exhausted = isExhaustion(e);
        return std::nullopt;
    }
    if (::fstat(fd.get(), &st) != 0) {  // what was opened, which may not be what was looked at
        *why = std::strerror(errno);
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        *why = kindOf(st.st_mode) + ", not a file";
        return std::nullopt;
    }
    if (st.st_uid != ::getuid()) {
        *why = "owned by another user";
        return std::nullopt;
    }
    const std::string tooBig = "larger than " + std::to_string(kMaxDescriptionBytes) + " bytes";
    if (st.st_size > static_cast<off_t>(kMaxDescriptionBytes)) {
        *why = tooBig;
        return std::nullopt;
    }
    // Bounded again: the file may have grown since it was looked at.
    std::vector<std::uint8_t> bytes;
    if (const int error = isp::posix::readWhole(fd.get(), kMaxDescriptionBytes, &bytes)) {
        *why = error == EFBIG ? tooBig : std::strerror(error);
        return std::nullopt;
    }
    auto d = parse(*name, std::string(bytes.begin(), bytes.end()));
    if (!d) {
        *why = "not a device description (no vendor or product)";
        return std::nullopt;
    }
    d->held = isHeld(fd.get());
    if (seen) *seen = st;
    return d;
}

// Calls each(name) for every entry of the folder. 0, or the errno of a
// folder that could not be read.
template <class Each>
int forEachEntry(int folder, Each each) {
    UniqueFd copy(::fcntl(folder, F_DUPFD_CLOEXEC, 0));  // closedir() closes the one it reads
    DIR *d = copy ? ::fdopendir(copy.get()) : nullptr;
    if (!d) return errno;
    copy.release();
    ::rewinddir(d);
    errno = 0;
    while (dirent *entry = ::readdir(d)) {
        each(std::string(entry->d_name));
        errno = 0;
    }
    const int error = errno;
    ::closedir(d);
    return error;
}

// Descriptions this process wrote, held open and locked until replaced or
// the process ends, by path.
std::mutex heldMutex;
std::map<std::string, UniqueFd> heldDescriptions;

}  // namespace

std::optional<Description> readDescription(const std::string &path, std::string *why) {
    std::string scratch;
    if (!why) why = &scratch;
    const auto slash = path.find_last_of('/');
    const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    UniqueFd folder = openFolder(dir, why);
    if (!folder) return std::nullopt;
    return readEntry(folder.get(), path.substr(slash + 1), why);  // npos + 1 is 0
}

std::vector<Description> list(const std::string &dir, std::vector<std::string> *passedOver, std::string *exhausted) {
    std::vector<Description> devices;
    std::string why;
    bool noRoom = false;
    auto failed = [&](const std::string &what) {
        if (exhausted && exhausted->empty()) *exhausted = what;
    };
    UniqueFd folder = openFolder(dir, &why, &noRoom);
    if (!folder) {
        if (noRoom) failed(why);
        else if (passedOver) passedOver->push_back(why);
        return devices;
    }
    const int unread = forEachEntry(folder.get(), [&](const std::string &file) {
        auto d = readEntry(folder.get(), file, &why, nullptr, &noRoom);
        if (d && !d->held) why = "left by a device that ended without unplugging (nobody holds it)";
        if (d && d->held) devices.push_back(std::move(*d));
        else if (noRoom) failed(dir + "/" + file + ": " + why);
        else if (!why.empty() && passedOver) passedOver->push_back(dir + "/" + file + ": " + why);
    });
    if (unread && isExhaustion(unread)) failed(dir + ": " + std::strerror(unread));
    else if (unread && passedOver) passedOver->push_back(dir + ": " + std::strerror(unread));
    std::sort(devices.begin(), devices.end(),
              [](const Description &a, const Description &b) { return a.name < b.name; });
    return devices;
}

void removeStale(const std::string &dir) {
    std::string why;
    UniqueFd folder = openFolder(dir, &why);
    if (!folder) return;
    forEachEntry(folder.get(), [&](const std::string &file) {
        struct stat read {};
        auto d = readEntry(folder.get(), file, &why, &read);
        if (!d || d->held) return;
        // Only the file that was found dead: not one put in its place since.
        struct stat now {};
        if (::fstatat(folder.get(), file.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != read.st_dev ||
            now.st_ino != read.st_ino)
            return;
        ::unlinkat(folder.get(), (d->name + ".sock").c_str(), 0);
        ::unlinkat(folder.get(), file.c_str(), 0);
    });
}

bool writeDescription(const std::string &dir, const Description &d, std::string *error) {
    UniqueFd folder = openFolder(dir, error);
    if (!folder) return false;
    const std::string file = d.name + kDescriptionSuffix, temp = "." + d.name + ".tmp";
    char ids[64];
    std::snprintf(ids, sizeof ids, "vendor=%04x\nproduct=%04x\n", d.vendorId, d.productId);
    std::string text = ids + ("serial=" + d.serial) + "\ninterfaces=" + std::to_string(d.interfaces) +
                       "\nsocket=" + (d.hasSocket ? "yes" : "no") + "\n";
    if (d.pid > 0) text += "pid=" + std::to_string(d.pid) + "\n";
    auto fail = [&](const std::string &step) {
        *error = step + " " + dir + "/" + temp + ": " + std::strerror(errno);
        ::unlinkat(folder.get(), temp.c_str(), 0);
        return false;
    };
    ::unlinkat(folder.get(), temp.c_str(), 0);  // one left by a process that died while writing
    UniqueFd fd(retry([&] {
        return ::openat(folder.get(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    }));
    if (!fd) return fail("create");
    // Held before it shows: nobody ever sees it unheld while this process lives.
    if (!holdForLife(fd.get())) return fail("lock");
    if (int e = isp::posix::writeAll(fd.get(), text.data(), text.size())) {
        errno = e;
        return fail("write");
    }
    if (::renameat(folder.get(), temp.c_str(), folder.get(), file.c_str()) != 0) {
        *error = "rename " + dir + "/" + file + ": " + std::strerror(errno);
        ::unlinkat(folder.get(), temp.c_str(), 0);
        return false;
    }
    std::lock_guard lock(heldMutex);
    heldDescriptions[dir + "/" + file] = std::move(fd);  // the one it replaces lets go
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
bool awaitGreeting(int fd, std::string *error) {
    pollfd p{fd, POLLIN, 0};
    const int n = isp::posix::retry([&] { return ::poll(&p, 1, kGreetingTimeoutMs); });
    if (n == 0) {
        *error = "in use by another program (the device did not take the connection within " +
                 std::to_string(kGreetingTimeoutMs) + " ms)";
        errno = EBUSY;
        return false;
    }
    char text[32] = {};
    const ssize_t got = n > 0 ? isp::posix::retry([&] { return ::recv(fd, text, sizeof text - 1, 0); }) : -1;
    if (got > 0 && std::strcmp(text, kReady) == 0) return true;
    const std::size_t busy = std::strlen(kBusy);
    if (got > 0 && std::strncmp(text, kBusy, busy) == 0) {
        *error = "in use by another program (pid " + std::string(text + busy) + ")";
        errno = EBUSY;
        return false;
    }
    *error = "the device closed the connection";
    errno = ECONNRESET;
    return false;
}

}  // namespace

int connectDevice(const std::string &dir, const Description &d, std::string *error) {
    std::string path = socketPath(dir, d.name);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        *error = "socket path too long (" + std::to_string(path.size()) + " bytes)";
        return -1;
    }
    std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
    // Non-blocking: a device whose queue is full refuses at once instead of
    // holding us until it accepts.
    isp::posix::UniqueFd fd(::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
        *error = std::string("cannot make a socket: ") + std::strerror(errno);
        return -1;
    }
    auto refuse = [&](std::string why, int kind) {
        *error = std::move(why);
        errno = kind;
        return -1;
    };
    // A non-blocking connect on a Unix socket completes or fails at once;
    // EINTR cannot leave it half done.
    if (::connect(fd.get(), reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) {
        if (errno == EAGAIN) return refuse("in use by another program (the device takes no more connections)", EBUSY);
        return refuse(std::string("cannot connect: ") + std::strerror(errno), errno);
    }
    if (!peerIsSameUser(fd.get())) return refuse("belongs to another user", EACCES);
    if (!awaitGreeting(fd.get(), error)) return refuse(*error, errno);
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd.release();
}

}  // namespace vbus
