/*
 * Turns a flash's progress into milliseconds per stage on the steady clock: taken() fills the
 * first slot, progress() the others, and stamp() copies them into a record at the end.
 */
#include "records/stage_clock.h"

#include <algorithm>

#include "program/utc_text.h"

namespace records {
namespace {

std::int64_t msBetween(StageClock::Clock::time_point from, StageClock::Clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

std::optional<std::size_t> indexOf(const std::string &stage) {
    const auto named = isp::flash::stageNamed(stage);
    const auto at = std::find(kTimedStages.begin(), kTimedStages.end(), named.value_or(isp::flash::Stage::None));
    if (at == kTimedStages.end()) return std::nullopt;
    return static_cast<std::size_t>(at - kTimedStages.begin());
}

}  // namespace

void StageClock::taken() { ms_[0] = msBetween(started_, Clock::now()); }

// A new name restarts the stage's clock, so a stage first heard of at 100 % counts about 0 ms.
void StageClock::progress(const std::string &stage, int percent) {
    if (stage != stage_) {
        stage_ = stage;
        stageStarted_ = Clock::now();
    }
    if (percent == 100)
        if (auto i = indexOf(stage)) ms_[*i] = msBetween(stageStarted_, Clock::now());
}

void StageClock::stamp(FlashRecord &record) const {
    record.startedAt = program::utcText(wallStarted_);
    // Wall start plus steady time elapsed: a system clock set meanwhile cannot put the end before
    // the start.
    record.endedAt = program::utcText(wallStarted_ + (Clock::now() - started_));
    record.stageMs = ms_;
}

}  // namespace records
