#include "app/display_guard.h"

#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/mman.h>
#include <unistd.h>

#include "posix/io.h"

namespace corvane {
namespace {

std::string gProgram;
int gRealStderr = STDERR_FILENO;
QtMessageHandler gQtHandler = nullptr;

// The line printed when no display could be opened, for the environment
// given (null for a variable not set).
std::string noDisplayLine(const std::string &program, const char *display, const char *waylandDisplay,
                          const char *platform) {
    const auto given = [](const char *value) { return value && *value; };
    const std::string opened = program + ": no display could be opened";
    if (given(platform))
        return opened + " with QT_QPA_PLATFORM=" + platform +
               "; unset it, or set DISPLAY or WAYLAND_DISPLAY to a display that is running";
    std::string tried;
    if (given(waylandDisplay)) tried += std::string("WAYLAND_DISPLAY=") + waylandDisplay;
    if (given(display)) tried += (tried.empty() ? "" : ", ") + std::string("DISPLAY=") + display;
    if (tried.empty()) return opened + "; set DISPLAY or WAYLAND_DISPLAY to the desktop's display";
    return opened + " (" + tried + "); set DISPLAY or WAYLAND_DISPLAY to a display that is running";
}

void onMessage(QtMsgType type, const QMessageLogContext &context, const QString &text) {
    if (type != QtFatalMsg) {
        gQtHandler(type, context, text);
        return;
    }
    const std::string line = noDisplayLine(gProgram, std::getenv("DISPLAY"), std::getenv("WAYLAND_DISPLAY"),
                                           std::getenv("QT_QPA_PLATFORM")) +
                             "\n";
    isp::posix::writeAll(gRealStderr, line.data(), line.size());
    // What Qt and the platform libraries said on the way is all about the
    // same failure: the one line above says it.
    std::_Exit(1);
}

}  // namespace

DisplayGuard::DisplayGuard(const char *programPath) {
    const std::string path = programPath ? programPath : "corvane";
    gProgram = path.substr(path.rfind('/') + 1);
    // Non-fatal messages go on to Qt's own handler, which writes them to
    // stderr: into the hold while it lasts.
    previous_ = gQtHandler = qInstallMessageHandler(onMessage);
    // With stderr closed there is nothing to hold back (and the hold would
    // take its number).
    if (::fcntl(STDERR_FILENO, F_GETFD) < 0) return;
    isp::posix::UniqueFd held(::memfd_create("corvane-start-up-messages", MFD_CLOEXEC));
    isp::posix::UniqueFd saved(held ? ::fcntl(STDERR_FILENO, F_DUPFD_CLOEXEC, 3) : -1);
    // Without either, messages go to stderr as they come.
    if (!saved || isp::posix::retry([&] { return ::dup2(held.get(), STDERR_FILENO); }) < 0) return;
    held_ = held.release();
    savedStderr_ = saved.release();
    gRealStderr = savedStderr_;
}

DisplayGuard::~DisplayGuard() {
    qInstallMessageHandler(previous_);
    if (savedStderr_ < 0) return;
    std::fflush(stderr);
    isp::posix::UniqueFd saved(savedStderr_), held(held_);
    isp::posix::retry([&] { return ::dup2(saved.get(), STDERR_FILENO); });
    gRealStderr = STDERR_FILENO;
    char buffer[4096];
    ::lseek(held.get(), 0, SEEK_SET);
    for (ssize_t got; (got = isp::posix::readSome(held.get(), buffer, sizeof buffer)) > 0;)
        if (isp::posix::writeAll(STDERR_FILENO, buffer, static_cast<std::size_t>(got)) != 0) break;
}

}  // namespace corvane
