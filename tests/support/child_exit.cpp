/*
 * Waits for a child through a pidfd, which polls readable once the process has ended, so the wait
 * can be bounded and waitpid is reached only when it need not block.
 */
#include "child_exit.h"

#include <poll.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace testsupport {

std::optional<int> awaitChildExit(pid_t pid, int boundMs) {
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) return std::nullopt;  // not a process of ours
    pollfd p{pidfd, POLLIN, 0};
    const bool ended = ::poll(&p, 1, boundMs) > 0;
    ::close(pidfd);
    int status = 0;
    if (!ended || ::waitpid(pid, &status, 0) != pid) return std::nullopt;
    return status;
}

}  // namespace testsupport
