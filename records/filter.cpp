#include "records/filter.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "program/utc_text.h"
#include "records/flash_record.h"

namespace records {

std::optional<std::string> sinceTime(const std::string &text, std::chrono::system_clock::time_point now) {
    unsigned long long n = 0;
    char unit = 0;
    int used = 0;
    if (std::sscanf(text.c_str(), "%llu%c%n", &n, &unit, &used) == 2 && used == static_cast<int>(text.size()) &&
        text[0] >= '0' && text[0] <= '9' && n <= 100000) {
        const long long seconds = unit == 's' ? 1 : unit == 'm' ? 60 : unit == 'h' ? 3600 : unit == 'd' ? 86400 : 0;
        if (seconds) return program::utcText(now - std::chrono::seconds(static_cast<long long>(n) * seconds));
        return std::nullopt;
    }
    std::string t = text;
    if (!t.empty() && t.back() == 'Z') t.pop_back();
    std::tm tm{};
    int at = 0, more = 0;
    // Four digits of year, 0001 to 9999.
    if (t.size() < 4 || !std::all_of(t.begin(), t.begin() + 4, [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    if (std::sscanf(t.c_str(), "%4d-%2d-%2d%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &at) != 3 || tm.tm_year < 1)
        return std::nullopt;
    if (at < static_cast<int>(t.size())) {
        if (t[at] != 'T' && t[at] != ' ') return std::nullopt;
        if (std::sscanf(t.c_str() + at + 1, "%2d:%2d%n", &tm.tm_hour, &tm.tm_min, &more) != 2) return std::nullopt;
        at += 1 + more;
        if (at < static_cast<int>(t.size())) {
            if (std::sscanf(t.c_str() + at, ":%2d%n", &tm.tm_sec, &more) != 1) return std::nullopt;
            at += more;
        }
    }
    if (at != static_cast<int>(t.size())) return std::nullopt;
    const std::tm asked = tm;
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    // timegm (a 64-bit time_t: any year) carries 2026-02-30 over into
    // March: a date that moved was no date.
    ::timegm(&tm);
    if (tm.tm_year + 1900 != asked.tm_year || tm.tm_mon + 1 != asked.tm_mon || tm.tm_mday != asked.tm_mday ||
        tm.tm_hour != asked.tm_hour || tm.tm_min != asked.tm_min || tm.tm_sec != asked.tm_sec)
        return std::nullopt;
    // Written from the fields, not through the system clock, whose
    // nanoseconds reach only 1678 to 2262.
    char out[80];  // room for any int in each field, as the compiler reckons
    std::snprintf(out, sizeof out, "%04d-%02d-%02dT%02d:%02d:%02d.000Z", asked.tm_year, asked.tm_mon, asked.tm_mday,
                  asked.tm_hour, asked.tm_min, asked.tm_sec);
    return std::string(out);
}

}  // namespace records
