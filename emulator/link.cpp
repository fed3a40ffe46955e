/*
 * Supplies what links share: notes and errors on stderr, and the conversion of a deadline into a
 * ppoll timeout.
 */
#include "emulator/link.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <ctime>

namespace emu {

void Link::note(const char *format, ...) const {
    if (!options_.verbose) return;
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
}

bool Link::report(const std::string &error) {
    std::fprintf(stderr, "corvane-emulator: %s\n", error.c_str());
    return false;
}

const timespec *timeUntil(const std::optional<Clock::time_point> &at, timespec *storage) {
    if (!at) return nullptr;
    // A deadline already past gives zero, so ppoll returns at once instead of rejecting a negative
    // time. 1.5 s ahead becomes {1, 500000000}.
    auto ns = std::max<long long>(0, std::chrono::duration_cast<std::chrono::nanoseconds>(*at - Clock::now()).count());
    *storage = {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)};
    return storage;
}

}  // namespace emu
