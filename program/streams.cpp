#include "program/streams.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace program::streams {
namespace {

const char *g_name = "";
bool g_finished = false;

// Flushes and closes stdout: 0, or the errno of what failed.
int closeStdout() {
    errno = 0;
    const bool hadError = std::ferror(stdout) != 0;
    const int flushed = std::fflush(stdout);
    int error = flushed != 0 ? errno : 0;
    if (std::fclose(stdout) != 0 && !error) error = errno;
    // A write that failed earlier, its data gone: the error is still ours.
    if (hadError && !error) error = EIO;
    return error;
}

void atExit() {
    if (g_finished) return;
    if (finish(0) != 0) _exit(kWriteErrorStatus);
}

}  // namespace

void openStandardDescriptors() {
    const int modes[3] = {O_WRONLY, O_RDONLY, O_RDONLY};
    for (int fd = 0; fd < 3; ++fd) {
        if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
        // The lowest free descriptor: this one, since those below are open.
        const int opened = ::open("/dev/null", modes[fd]);
        if (opened != fd) std::abort();  // nothing sensible can follow
    }
}

void start(const char *programName) {
    openStandardDescriptors();
    g_name = programName;
    std::atexit(atExit);
}

int finish(int status) {
    if (g_finished) return status;
    g_finished = true;
    const int error = closeStdout();
    if (!error) return status;
    std::fprintf(stderr, "%s: write error: %s\n", g_name, std::strerror(error));
    return status ? status : kWriteErrorStatus;
}

}  // namespace program::streams
