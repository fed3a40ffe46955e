#pragma once
// Which records a question asks for, as both stores take it.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace records {

struct Filter {
    std::vector<std::string> serials;    // any of these; all when empty
    std::optional<std::string> station;  // this station's only
    std::optional<std::string> since;    // started at or after (utcText's form)
    bool failedOnly = false;             // those whose status is not 0
};

// --since TIME: "2026-12-15", "2026-12-15T08:30", "2026-12-15T08:30:00"
// (UTC, a Z after it allowed; any year 0001 to 9999), or a span back from
// `now`: "90m", "12h", "7d". Nothing when the text is none of these.
std::optional<std::string> sinceTime(const std::string &text, std::chrono::system_clock::time_point now);

}  // namespace records
