#pragma once
// Starting a program as a child process.
#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// Starts `program` (a path) with `args`; `prepare` runs in the child before
// the program does (redirections, environment). A child whose program cannot
// run exits with 127.
pid_t startChild(const std::string &program, const std::vector<std::string> &args,
                 const std::function<void()> &prepare = {});

}  // namespace testsupport
