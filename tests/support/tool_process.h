#pragma once
// A command-line tool run as a real process, its stdout and stderr captured.
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct ToolResult {
    int status = -1;    // exit status, or 128 + signal
    bool hung = false;  // killed at the bound
    std::string out, err;
};

class ToolProcess {
public:
    // Starts program with args (program is a path).
    ToolProcess(const std::string &program, std::vector<std::string> args);
    ~ToolProcess();
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    // Waits until stdout or stderr holds text; false at the bound or at exit.
    bool awaitOutput(const std::string &text, int boundMs = 20000);
    // Waits until stdout and stderr together hold text `times` times.
    bool awaitOutputCount(const std::string &text, int times, int boundMs = 20000);
    void signal(int sig);
    // Waits for the end (killing it at the bound) and returns what it did.
    ToolResult finish(int boundMs = 60000);

private:
    bool pump(int timeoutMs);  // reads what is there; false once both pipes closed

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    ToolResult result_;
};

// Runs it to the end.
ToolResult runTool(const std::string &program, std::vector<std::string> args, int boundMs = 60000);

}  // namespace testsupport
