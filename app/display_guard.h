#pragma once
// Start-up without a display: Qt ends a program whose display cannot be
// opened with abort() and a page about reinstalling it. While a
// DisplayGuard lives, a fatal message from Qt becomes one line naming the
// display that could not be opened and exit status 1; whatever else is
// written to stderr meanwhile is held back and passed on once the guard ends.
#include <QtGlobal>

namespace corvane {

class DisplayGuard {
public:
    explicit DisplayGuard(const char *programPath);
    ~DisplayGuard();
    DisplayGuard(const DisplayGuard &) = delete;
    DisplayGuard &operator=(const DisplayGuard &) = delete;

private:
    QtMessageHandler previous_;
    int savedStderr_ = -1;  // stderr while it is held back, else -1
    int held_ = -1;         // where it is held
};

}  // namespace corvane
