/*
 * Forks and execs a program, building argv before the fork so that the child need not allocate
 * memory for it.
 */
#include "start_child.h"

#include <unistd.h>

namespace testsupport {

pid_t startChild(const std::string &program, const std::vector<std::string> &args,
                 const std::function<void()> &prepare) {
    std::vector<char *> argv{const_cast<char *>(program.c_str())};
    for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (prepare) prepare();
        ::execv(program.c_str(), argv.data());
        ::_exit(127);
    }
    // -1 here means the fork failed and there is no child to wait for.
    return pid;
}

}  // namespace testsupport
