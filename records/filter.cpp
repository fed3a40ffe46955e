/*
 * Turns the text of a --since option into the UTC text that records are compared with. A span such
 * as "12h" is tried first, then a date with an optional time; text that fits neither gives
 * nullopt.
 */
#include "records/filter.h"

#include <cstdio>
#include <ctime>

#include "program/utc_text.h"
#include "records/flash_record.h"

namespace records {

std::optional<std::string> sinceTime(const std::string &text, std::chrono::system_clock::time_point now) {
    unsigned long long n = 0;
    char unit = 0;
    int used = 0;
    // %n is not counted in sscanf's result, hence 2. "2026-12-15" also scans, as 2026 and '-', but
    // uses 5 of 10 characters and so goes on to the date. The digit test keeps out the blanks and
    // signs %llu would accept.
    if (std::sscanf(text.c_str(), "%llu%c%n", &n, &unit, &used) == 2 && used == static_cast<int>(text.size()) &&
        text[0] >= '0' && text[0] <= '9' && n <= 100000) {
        // "90m" is 90 * 60 = 5400 seconds back; an unknown unit gives 0 and is refused. The
        // largest span, 100000 days, is 8.64e9 seconds, which still fits a 64-bit count of
        // nanoseconds.
        const long long seconds = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
        if (seconds) return program::utcText(now - std::chrono::seconds(static_cast<long long>(n) * seconds));
        return std::nullopt;
    }
    std::string t = text;
    if (!t.empty() && t.back() == 'Z') t.pop_back();
    std::tm tm{};
    int at = 0, more = 0;
    if (std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &at) != 3) return std::nullopt;
    if (at < static_cast<int>(t.size())) {
        if (t[at] != 'T' && t[at] != ' ') return std::nullopt;
        if (std::sscanf(t.c_str() + at + 1, "%2d:%2d%n", &tm.tm_hour, &tm.tm_min, &more) != 2) return std::nullopt;
        // `more` counts from after the separator: for "2026-12-15T08:30", 10 + 1 + 5 = 16, the
        // whole length.
        at += 1 + more;
        if (at < static_cast<int>(t.size())) {
            if (std::sscanf(t.c_str() + at, ":%2d%n", &tm.tm_sec, &more) != 1) return std::nullopt;
            at += more;
        }
    }
    if (at != static_cast<int>(t.size())) return std::nullopt;
    // timegm normalises its argument in place, so the fields as typed are kept for the comparison
    // below.
    const std::tm asked = tm;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    const std::time_t when = ::timegm(&tm);
    // timegm carries 2026-02-30 over into March: a date that moved was no date.
    if (when == static_cast<std::time_t>(-1) || tm.tm_year + 1900 != asked.tm_year || tm.tm_mon + 1 != asked.tm_mon ||
        tm.tm_mday != asked.tm_mday || tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min ||
        tm.tm_sec != asked.tm_sec)
        return std::nullopt;
    return program::utcText(std::chrono::system_clock::from_time_t(when));
}

}  // namespace records
