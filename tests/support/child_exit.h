#pragma once
// Waiting for a child process to end, woken by its end (a pidfd) rather than
// by asking again and again.
#include <optional>
#include <sys/types.h>

namespace testsupport {

// Reaps child `pid` once it has ended and returns its wait status; nothing
// when it is still running after boundMs (it is then left as it is).
std::optional<int> awaitChildExit(pid_t pid, int boundMs);

}  // namespace testsupport
