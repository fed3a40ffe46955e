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
bool g_reported = false;  // the program named stdout's failure already
int g_firstError = 0;     // the errno of the first write that failed in flush()

// Flushes and closes stdout: 0, or the errno of what failed.
int closeStdout() {
    errno = 0;
    const bool hadError = std::ferror(stdout) != 0;
    const int flushed = std::fflush(stdout);
    int error = flushed != 0 ? errno : 0;
    if (std::fclose(stdout) != 0 && !error) error = errno;
    // A write that failed earlier, its data gone: the error is still ours,
    // with its own reason when flush() saw it.
    if (hadError && !error) error = g_firstError ? g_firstError : EIO;
    return error;
}

void atExit() {
    if (g_finished) return;
    if (finish(0) != 0) _exit(kWriteErrorStatus);
}

}  // namespace

void errorLine(const std::string &text) {
    const std::string line = std::string(g_name) + ": " + text + "\n";
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(STDERR_FILENO, line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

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
    // Room for a whole answer (a help, a list, a document), so that a failed
    // write happens in finish(), where its errno is still there to name.
    static char buffer[1 << 16];
    std::setvbuf(stdout, buffer, ::isatty(STDOUT_FILENO) ? _IOLBF : _IOFBF, sizeof buffer);
    std::atexit(atExit);
}

int finish(int status) {
    if (g_finished) return status;
    g_finished = true;
    const int error = closeStdout();
    if (!error && !g_reported) return status;
    if (!g_reported) std::fprintf(stderr, "%s: write error: %s\n", g_name, std::strerror(error));
    return status ? status : kWriteErrorStatus;
}

void writeErrorReported() { g_reported = true; }

int flush() {
    errno = 0;
    if (std::fflush(stdout) == 0) return 0;
    const int error = errno ? errno : EIO;
    if (!g_firstError) g_firstError = error;
    return error;
}

}  // namespace program::streams
