#pragma once
// How every part of corvane talks to a file descriptor: one owner that
// closes once, one retry for interrupted calls, one write-all, one read and
// one bounded read of a whole file.
// Shared by the library, the virtual bus, the tools and the emulator, so
// that EINTR, short writes and "0" mean the same thing everywhere.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <vector>

namespace isp::posix {

// Calls call() again while it fails with EINTR; returns its last result.
// For calls that report failure as -1 with errno. Never use it on close():
// on Linux the descriptor is gone even when close() says EINTR.
template <class Call>
auto retry(Call call) {
    decltype(call()) result;
    do result = call();
    while (result == -1 && errno == EINTR);
    return result;
}

// Writes all size bytes of data to fd, retrying EINTR and short writes.
// Returns 0 when every byte was written, else the errno of the write that
// failed: EAGAIN when a non-blocking fd is full, EPIPE when the reader is
// gone (SIGPIPE must be ignored or blocked by the caller to see it), and
// ENOSPC when write() returned 0. *written, if given, always holds how many
// bytes went out, so that a caller never loses track of a partial write.
int writeAll(int fd, const void *data, std::size_t size, std::size_t *written = nullptr);

// One read() of at most size bytes, retrying EINTR only. Returns the count
// read (>0), 0 at end of file, or -1 with errno set; on a non-blocking fd
// with nothing ready that is -1 with EAGAIN, never 0.
ssize_t readSome(int fd, void *data, std::size_t size);

// Reads the whole file open on fd, from its start to its end, into *out:
// at most maxBytes bytes, so that a file that is (or grew) larger is told
// from one that fits, never read without end. For a regular file: the
// reads are pread()s, so the descriptor's offset stays where it was.
// Returns 0 with *out the file's bytes, EFBIG when it holds more than
// maxBytes (*out then holds the first maxBytes + 1), or the errno of the
// read that failed.
int readWhole(int fd, std::size_t maxBytes, std::vector<std::uint8_t> *out);

// A descriptor with one owner: movable, not copyable; a moved-from owner
// holds -1. The destructor closes and ignores the result; call close() where
// a failed close matters (a file just written).
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd &&other) noexcept : fd_(other.release()) {}
    UniqueFd &operator=(UniqueFd &&other) noexcept {
        if (this != &other) reset(other.release());
        return *this;
    }
    UniqueFd(const UniqueFd &) = delete;
    UniqueFd &operator=(const UniqueFd &) = delete;
    ~UniqueFd() { reset(); }

    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    // Gives the descriptor up without closing it.
    int release() {
        int fd = fd_;
        fd_ = -1;
        return fd;
    }
    // Closes the one held (if any) and holds fd instead.
    void reset(int fd = -1);
    // Closes now: 0, or the errno of close(); the owner holds -1 either way.
    int close();

private:
    int fd_ = -1;
};

}  // namespace isp::posix
