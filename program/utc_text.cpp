/*
 * Turns a system clock moment into UTC text in two writes to one buffer: date and time to the
 * second first, then the ending the caller chose.
 */
#include "program/utc_text.h"

#include <cstdio>
#include <ctime>

namespace program {

std::string utcText(std::chrono::system_clock::time_point when, UtcDigits digits) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
    const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
    std::tm tm{};
    ::gmtime_r(&seconds, &tm);
    char out[80];  // room for any int in each field, as the compiler reckons
    const int n = std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
    // n, the length of the first write, is where the ending starts: 1500 ms gives
    // 1970-01-01T00:00:01, then .500Z.
    if (digits == UtcDigits::Milliseconds)
        std::snprintf(out + n, sizeof out - static_cast<std::size_t>(n), ".%03dZ", static_cast<int>(ms % 1000));
    else std::snprintf(out + n, sizeof out - static_cast<std::size_t>(n), "Z");
    return out;
}

}  // namespace program
