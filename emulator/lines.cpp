/*
 * Formats the emulator's status lines and sends them through one print helper, which drops them
 * when quiet is set and flushes after each. The pause lines pass false, so they appear regardless.
 */
#include "emulator/lines.h"

#include <cstdarg>
#include <cstdio>

#include "program/streams.h"

namespace emu::lines {
namespace {

__attribute__((format(printf, 2, 3))) void print(bool quiet, const char *format, ...) {
    if (quiet) return;
    va_list args;
    va_start(args, format);
    std::vprintf(format, args);
    va_end(args);
    // stdout into a pipe is normally block buffered; without this a waiting script would not see
    // the line in time.
    program::streams::flush();  // a failure is named at the exit, with its reason
}

}  // namespace

void plugged(bool quiet, const std::string &name, std::uint16_t vendor, std::uint16_t product) {
    print(quiet, "plugged %s %04x:%04x\n", name.c_str(), vendor, product);
}

void unplugged(bool quiet, const std::string &name, unsigned reports) {
    print(quiet, "unplugged %s after %u reports\n", name.c_str(), reports);
}

void startedApplication(bool quiet) { print(quiet, "started the application\n"); }

void paused(unsigned report) { print(false, "paused after report %u\n", report); }

void resumed() { print(false, "resumed\n"); }

}  // namespace emu::lines
