#pragma once
// What a line asks of its records, per firmware (version and SHA-256) and
// station: how many controllers were flashed and how many failed, the
// failures by stage and reason, and the median time a flashed controller
// took. Dry runs flash nothing and are left out.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "records/flash_record.h"

namespace records {

struct SummaryRow {
    std::optional<std::string> version;  // the file's; none for a format 1 file
    std::string sha256;
    std::string station;
    std::int64_t flashed = 0;
    std::int64_t failed = 0;  // failed or interrupted
    // (stage, reason) -> count; "" where a record names none.
    std::map<std::pair<std::string, std::string>, std::int64_t> failures;
    std::optional<std::int64_t> medianMs;  // of the flashed, start to end

    bool operator==(const SummaryRow &) const = default;
};

// Rows ordered by version, SHA-256 and station.
std::vector<SummaryRow> summarize(const std::vector<FlashRecord> &records);

// Milliseconds since 1970 of a time in utcText's form; nothing for another text.
std::optional<std::int64_t> utcMs(const std::string &text);

}  // namespace records
