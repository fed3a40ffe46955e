#pragma once
// Test fixtures: a private virtual bus for the test process, and a real
// corvane-emulator process plugged onto it.
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace testsupport {

// A fresh XDG_RUNTIME_DIR for this process, removed again on destruction;
// the trusted keys of this test only: CORVANE_TRUSTED_KEYS names keys(),
// a folder that is not there (no key, whatever the machine has installed)
// until a test makes it and puts keys in it; and a history of flashes of
// its own (XDG_STATE_HOME under the folder: history()), so that no test
// writes into the user's.
class PrivateBus {
public:
    PrivateBus();
    ~PrivateBus();
    PrivateBus(const PrivateBus &) = delete;
    PrivateBus &operator=(const PrivateBus &) = delete;
    // Makes this bus the process's again, for what starts next: a test with
    // two buses (two stations' benches) calls it before each one's programs.
    void use() const;
    const std::string &root() const { return root_; }
    std::string file(const std::string &name) const { return root_ + "/" + name; }
    std::string keys() const { return root_ + "/keys"; }
    std::string history() const { return root_ + "/state/corvane/history.sqlite"; }

private:
    std::string root_;
    std::string previous_;
    bool hadPrevious_ = false;
    std::optional<std::string> previousKeys_;
    std::optional<std::string> previousState_;
};

// Wakes when a program looks at the bus folder (opens it to read the
// descriptions). A program waiting for a controller sets its watch first and
// then looks, so its first look says it is in its wait: a controller plugged
// after that can only be found through the watch.
class BusLooks {
public:
    explicit BusLooks(const PrivateBus &bus);  // makes the folder if need be
    ~BusLooks();
    BusLooks(const BusLooks &) = delete;
    BusLooks &operator=(const BusLooks &) = delete;
    // True once a look came since the last call (or since construction);
    // false when boundMs passed first.
    bool await(int boundMs = 10000);

private:
    int inotify_ = -1;
};

class EmulatorProcess {
public:
    // Starts the emulator with these arguments and waits until it reports
    // itself plugged (or has failed: see plugged()). With notes, its stderr
    // comes with its stdout, so that awaitLine() finds what -v says there
    // ("host left after N reports").
    explicit EmulatorProcess(std::vector<std::string> args, bool notes = false);
    // One without timing (--fast) that keeps its flash in flashFile, with
    // extra options after.
    static std::unique_ptr<EmulatorProcess> fast(const std::string &flashFile, std::vector<std::string> extra = {});
    ~EmulatorProcess();
    EmulatorProcess(const EmulatorProcess &) = delete;
    EmulatorProcess &operator=(const EmulatorProcess &) = delete;

    bool plugged() const { return plugged_; }
    pid_t pid() const { return pid_; }
    // Sends it a signal (SIGKILL: it dies without unplugging).
    void signal(int sig);
    // Unplugs it (SIGTERM) and waits for the process to end.
    void unplug();
    // Waits for the process to end by itself; false if it is still running
    // after the bound.
    bool awaitExit(int boundMs = 20000);
    // Waits for an output line starting with `prefix`; *line gets all of it.
    bool awaitLine(const std::string &prefix, int boundMs = 20000, std::string *line = nullptr);

private:
    pid_t pid_ = -1;
    int out_ = -1;
    std::string buffered_;
    bool plugged_ = false;
};

std::vector<unsigned char> readFile(const std::string &path);
void writeFile(const std::string &path, const std::vector<unsigned char> &bytes);

}  // namespace testsupport
