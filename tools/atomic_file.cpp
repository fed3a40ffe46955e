/*
 * Replaces a file's whole content in one step, so that whoever opens the path finds either the old
 * bytes or the new ones. The bytes go to a temporary file in the same folder, since a rename
 * cannot cross filesystems, and are synced before the rename makes them visible. A failure once
 * the temporary file exists removes it and returns a text; nullopt means the new content is in
 * place.
 */
#include "tools/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tools {
namespace {

std::string folderOf(const std::string &path) {
    // "fw.mtp" gives ".", "/fw.mtp" gives "/" and "a/b/fw.mtp" gives "a/b".
    auto slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::string failure(const std::string &path, const char *what, int error) {
    return path + ": " + what + ": " + std::strerror(error);
}

}  // namespace

std::optional<std::string> writeAtomically(const std::string &path, std::span<const std::uint8_t> bytes) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) return path + ": exists and is not a regular file";
    const std::string folder = folderOf(path);
    std::string temp = folder + "/.corvane-XXXXXX";
    int fd = ::mkstemp(temp.data());
    if (fd < 0) return failure(path, "cannot create a file in its folder", errno);
    auto abandon = [&](const char *what) {
        // Saved first, because close() and unlink() may overwrite errno.
        int error = errno;
        ::close(fd);
        ::unlink(temp.c_str());
        return failure(path, what, error);
    };
    // mkstemp makes it 0600; give it the mode a newly created file would have.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    if (::fchmod(fd, 0666 & ~mask) != 0) return abandon("cannot set the mode");
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // A write of 0 bytes sets no errno, so abandon() would otherwise report a stale one.
            if (n == 0) errno = ENOSPC;
            return abandon("cannot write");
        }
        done += static_cast<std::size_t>(n);
    }
    if (::fsync(fd) != 0) return abandon("cannot sync");
    if (::close(fd) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return failure(path, "cannot write", error);
    }
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        int error = errno;
        ::unlink(temp.c_str());
        return failure(path, "cannot replace", error);
    }
    // The rename itself lasts once the folder is synced.
    int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return std::nullopt;
}

}  // namespace tools
