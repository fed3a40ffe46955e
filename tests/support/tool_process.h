#pragma once
// A command-line tool run as a real process, its stdout and stderr captured.
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

struct ToolResult {
    int status = -1;    // exit status, or 128 + signal
    int signal = 0;     // the signal that ended it, 0 when it exited by itself
    bool hung = false;  // killed at the bound
    std::string out, err;
};

// How the tool's standard streams are set up. By default stdout and stderr
// are pipes to the test and stdin is /dev/null.
struct Streams {
    bool closeStdout = false;     // started with descriptor 1 closed (`>&-`)
    bool closeStderr = false;     // `2>&-`
    bool stderrToStdout = false;  // `2>&1`: both into the stdout pipe
    std::string stdoutFile;       // `>FILE` (e.g. /dev/full) instead of the pipe
    bool stderrStalled = false;   // the stderr pipe full from the start: see stallStderr()
};

class ToolProcess {
public:
    // Starts program with args (program is a path).
    ToolProcess(const std::string &program, std::vector<std::string> args, const Streams &streams = {});
    ~ToolProcess();
    ToolProcess(const ToolProcess &) = delete;
    ToolProcess &operator=(const ToolProcess &) = delete;

    // Waits until stdout or stderr holds text; false at the bound or at exit.
    bool awaitOutput(const std::string &text, int boundMs = 20000);
    // Waits until stdout and stderr together hold text `times` times.
    bool awaitOutputCount(const std::string &text, int times, int boundMs = 20000);
    void signal(int sig);
    // Closes the test's ends of the pipes, as `| head -1` does once it has
    // its line: the tool's next write meets a reader that is gone.
    void closePipes();
    // Closes the test's end of the stdout pipe only, as `| head -1` does
    // while stderr still reaches the terminal.
    void closeOutput();
    // Fills the stderr pipe, as a terminal that no longer scrolls: the
    // tool's next write to stderr waits there until the test reads again
    // (awaitOutput, finish), which drops the filling first. Only while the
    // tool writes nothing to stderr, so that nothing of its own is dropped.
    void stallStderr();
    // Waits until the tool is held in a write to its stderr, as /proc shows
    // its system call, and returns what it is writing; "" when it is not
    // held after a bound on looks.
    std::string awaitStderrHeld();
    pid_t pid() const { return pid_; }
    // Waits for the end (killing it at the bound) and returns what it did.
    ToolResult finish(int boundMs = 60000);

private:
    bool pump(int timeoutMs);  // reads what is there; false once both pipes closed

    pid_t pid_ = -1;
    int out_ = -1, err_ = -1;
    std::size_t stalled_ = 0;  // bytes of filling still to drop from stderr
    ToolResult result_;
};

// Runs it to the end.
ToolResult runTool(const std::string &program, std::vector<std::string> args, int boundMs = 60000);
ToolResult runTool(const std::string &program, std::vector<std::string> args, const Streams &streams,
                   int boundMs = 60000);

// The processes whose parent is `parent`, as /proc shows them now.
std::vector<pid_t> childrenOf(pid_t parent);

}  // namespace testsupport
