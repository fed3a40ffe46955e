#pragma once
// Each stage's duration for a record, from what a flash says as it goes: the
// connection taken (which ends the connect stage), then each stage's first
// word (0 %) and its last (100 %). A stage that never ended has none.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "records/flash_record.h"

namespace records {

class StageClock {
public:
    using Clock = std::chrono::steady_clock;
    StageClock() : StageClock(Clock::now()) {}
    // A flash that began at `started`, a moment ago.
    explicit StageClock(Clock::time_point started)
        : started_(started),
          wallStarted_(std::chrono::time_point_cast<std::chrono::system_clock::duration>(
              std::chrono::system_clock::now() - (Clock::now() - started))) {}

    void taken();  // the controller is connected
    void progress(const std::string &stage, int percent);

    // Fills startedAt, endedAt (now) and stageMs.
    void stamp(FlashRecord &record) const;

private:
    Clock::time_point started_, stageStarted_;
    std::chrono::system_clock::time_point wallStarted_;
    std::string stage_;
    std::array<std::optional<std::int64_t>, kTimedStages.size()> ms_{};
};

}  // namespace records
