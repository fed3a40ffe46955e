/*
 * Groups records into rows through a map keyed by version, SHA-256 and station, whose order
 * becomes the rows' order (no version sorts first), then works out each row's median from
 * durations that utcMs() parses.
 */
#include "records/summary.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <tuple>

namespace records {

std::optional<std::int64_t> utcMs(const std::string &text) {
    std::tm tm{};
    int ms = 0, used = 0;
    // %n is not counted among the seven fields; it has to reach the text's end, so trailing
    // characters are refused.
    if (std::sscanf(text.c_str(), "%4d-%2d-%2dT%2d:%2d:%2d.%3dZ%n", &tm.tm_year, &tm.tm_mon, &tm.tm_mday, &tm.tm_hour,
                    &tm.tm_min, &tm.tm_sec, &ms, &used) != 7 ||
        used != static_cast<int>(text.size()))
        return std::nullopt;
    // std::tm counts years from 1900 and months from 0: 2024-03 becomes 124 and 2.
    tm.tm_year -= 1900;
    tm.tm_mon -= 1;
    return static_cast<std::int64_t>(::timegm(&tm)) * 1000 + ms;
}

std::vector<SummaryRow> summarize(const std::vector<FlashRecord> &records) {
    using Key = std::tuple<std::optional<std::string>, std::string, std::string>;
    std::map<Key, SummaryRow> rows;
    std::map<Key, std::vector<std::int64_t>> times;
    for (const auto &r : records) {
        if (r.dryRun) continue;
        const Key key{r.fileVersion, r.fileSha256, r.station};
        auto &row = rows[key];
        row.version = r.fileVersion;
        row.sha256 = r.fileSha256;
        row.station = r.station;
        if (r.status == 0) {
            ++row.flashed;
            const auto from = utcMs(r.startedAt), to = utcMs(r.endedAt);
            if (from && to) times[key].push_back(*to - *from);
        } else {
            ++row.failed;
            ++row.failures[{r.stage.value_or(""), r.reason.value_or("")}];
        }
    }
    std::vector<SummaryRow> out;
    for (auto &[key, row] : rows) {
        // A row of failures alone gets an empty list here and keeps no median.
        auto &t = times[key];
        if (!t.empty()) {
            std::sort(t.begin(), t.end());
            const std::size_t mid = t.size() / 2;
            // An even count takes the middle two's mean: 100, 200, 400, 900 gives 300.
            row.medianMs = t.size() % 2 ? t[mid] : (t[mid - 1] + t[mid]) / 2;
        }
        out.push_back(std::move(row));
    }
    return out;
}

}  // namespace records
