#include "protocol/input_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix/io.h"

namespace isp {

const char *fileKind(mode_t mode) {
    if (S_ISDIR(mode)) return "a directory";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISBLK(mode)) return "a block device";
    return "not a plain file";
}

std::variant<std::vector<std::uint8_t>, std::string> readInputFile(const std::string &path, std::size_t maxBytes) {
    if (path.empty()) return std::string("no file name given");
    // A stat that fails is not reported here: the open below then meets the problem and gives the
    // reason.
    struct stat st {};
    // A look first: a socket cannot be opened at all, and should be named.
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
        return path + ": is " + fileKind(st.st_mode) + ", not a regular file";
    // Non-blocking, so that a FIFO swapped in meanwhile cannot block the open;
    // the check after it is the one that counts.
    posix::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return path + ": cannot open: " + std::strerror(errno);
    return readInputFd(fd.get(), path, maxBytes);
}

std::variant<std::vector<std::uint8_t>, std::string> readInputFd(int fd, const std::string &name,
                                                                 std::size_t maxBytes) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return name + ": cannot read: " + std::strerror(errno);
    if (!S_ISREG(st.st_mode)) return name + ": is " + fileKind(st.st_mode) + ", not a regular file";
    std::vector<std::uint8_t> bytes;
    const int error = posix::readWhole(fd, maxBytes, &bytes);
    if (error == EFBIG) return name + ": is too large: over " + std::to_string(maxBytes) + " bytes";
    if (error) return name + ": cannot read: " + std::strerror(error);
    return bytes;
}

}  // namespace isp
