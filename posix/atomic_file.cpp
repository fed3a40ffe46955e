#include "posix/atomic_file.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix/io.h"

namespace isp::posix {
namespace {

std::string folderOf(const std::string &path) {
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
    const bool replacing = ::stat(path.c_str(), &st) == 0;
    if (replacing && !S_ISREG(st.st_mode)) return path + ": exists and is not a regular file";
    // A file its owner made read-only, or one we may not write, is refused
    // as a plain write into it would be.
    if (replacing && ::faccessat(AT_FDCWD, path.c_str(), W_OK, AT_EACCESS) != 0)
        return failure(path, "cannot write", errno);
    const std::string folder = folderOf(path);
    std::string temp = folder + "/.corvane-XXXXXX";
    UniqueFd fd(::mkstemp(temp.data()));
    if (!fd) return failure(path, "cannot create a file in its folder", errno);
    auto abandon = [&](const char *what, int error) {
        fd.reset();
        ::unlink(temp.c_str());
        return failure(path, what, error);
    };
    // mkstemp makes it 0600: give it the mode of the file it replaces, or
    // the mode a newly created file would have.
    mode_t mode = st.st_mode & 07777;
    if (!replacing) {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        mode = 0666 & ~mask;
    }
    // The owner and group too, where we may (root replacing a user's file);
    // before the mode, which a change of owner would strip of its set-id bits.
    if (replacing && ::fchown(fd.get(), st.st_uid, st.st_gid) != 0 && errno != EPERM)
        return abandon("cannot set the owner", errno);
    if (::fchmod(fd.get(), mode) != 0) return abandon("cannot set the mode", errno);
    if (int error = writeAll(fd.get(), bytes.data(), bytes.size())) return abandon("cannot write", error);
    if (retry([&] { return ::fsync(fd.get()); }) != 0) return abandon("cannot sync", errno);
    if (int error = fd.close()) return abandon("cannot write", error);
    if (::rename(temp.c_str(), path.c_str()) != 0) return abandon("cannot replace", errno);
    // The rename itself lasts once the folder is synced.
    UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir) ::fsync(dir.get());
    return std::nullopt;
}

}  // namespace isp::posix
