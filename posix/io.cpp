#include "posix/io.h"

#include <unistd.h>

namespace isp::posix {

int writeAll(int fd, const void *data, std::size_t size, std::size_t *written) {
    const auto *bytes = static_cast<const unsigned char *>(data);
    std::size_t done = 0;
    int error = 0;
    while (done < size) {
        const ssize_t n = retry([&] { return ::write(fd, bytes + done, size - done); });
        if (n < 0) {
            error = errno;
            break;
        }
        if (n == 0) {
            error = ENOSPC;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (written) *written = done;
    return error;
}

ssize_t readSome(int fd, void *data, std::size_t size) {
    return retry([&] { return ::read(fd, data, size); });
}

int readWhole(int fd, std::size_t maxBytes, std::vector<std::uint8_t> *out) {
    // One byte more than allowed, to tell a file that is larger.
    out->resize(maxBytes + 1);
    std::size_t got = 0;
    while (got < out->size()) {
        const ssize_t n =
            retry([&] { return ::pread(fd, out->data() + got, out->size() - got, static_cast<off_t>(got)); });
        if (n < 0) {
            const int error = errno;
            out->clear();
            return error;
        }
        if (n == 0) break;
        got += static_cast<std::size_t>(n);
    }
    out->resize(got);
    return got > maxBytes ? EFBIG : 0;
}

void UniqueFd::reset(int fd) {
    // Resetting to the descriptor already held must not close it.
    if (fd_ >= 0 && fd_ != fd) ::close(fd_);
    fd_ = fd;
}

int UniqueFd::close() {
    if (fd_ < 0) return 0;
    // release() empties the owner first, so the destructor cannot close the number again.
    const int result = ::close(release());
    return result == 0 ? 0 : errno;
}

}  // namespace isp::posix
