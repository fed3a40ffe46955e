#pragma once
// One way to write a moment for a reader or a record: UTC, ISO 8601, with a
// Z ("2027-01-05T03:20:31Z", or "2027-01-05T03:20:31.123Z" to the
// millisecond). Sorted as text, such moments sort by time.
#include <chrono>
#include <string>

namespace program {

enum class UtcDigits { Seconds, Milliseconds };

std::string utcText(std::chrono::system_clock::time_point when, UtcDigits digits = UtcDigits::Milliseconds);

}  // namespace program
