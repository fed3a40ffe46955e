/*
 * Creates a file and fills it in one pass: exclusive open, mode, write, sync, close. A failure at
 * any step after the open goes through one shared undo, which closes and deletes the partial file.
 */
#include "tools/corvane-mtp/new_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix/io.h"

namespace tools {

std::optional<std::string> writeNewFile(const std::string &path, std::span<const std::uint8_t> bytes, mode_t mode) {
    isp::posix::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!fd) {
        // Both returns here come before undo exists: a file that was already there must not be
        // unlinked.
        if (errno == EEXIST) return path + ": already exists; not replaced";
        return path + ": cannot create: " + std::strerror(errno);
    }
    // The error number arrives as an argument, read before the close and unlink below can
    // overwrite errno.
    const auto undo = [&](const char *step, int error) {
        fd.reset();
        ::unlink(path.c_str());
        return path + ": " + step + ": " + std::strerror(error);
    };
    // The mode asked for, whatever the umask made of it.
    if (::fchmod(fd.get(), mode) != 0) return undo("cannot set its mode", errno);
    if (int error = isp::posix::writeAll(fd.get(), bytes.data(), bytes.size())) return undo("cannot write", error);
    if (::fsync(fd.get()) != 0) return undo("cannot sync", errno);
    if (int error = fd.close()) return undo("cannot close", error);
    return std::nullopt;
}

}  // namespace tools
