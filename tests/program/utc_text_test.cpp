// How a moment is written: UTC to the second or the millisecond, with a Z.
#include <gtest/gtest.h>

#include "program/utc_text.h"

namespace {

using namespace std::chrono;
using program::UtcDigits;

TEST(UtcText, AMomentIsWrittenInUtcToTheDigitsAsked) {
    const struct {
        system_clock::time_point when;
        UtcDigits digits;
        const char *text;
    } cases[] = {
        {system_clock::time_point{}, UtcDigits::Milliseconds, "1970-01-01T00:00:00.000Z"},
        {system_clock::time_point{}, UtcDigits::Seconds, "1970-01-01T00:00:00Z"},
        // 2027-01-05 03:20:31.987, as the records and the station's lines write it.
        {system_clock::time_point{milliseconds(1799119231987)}, UtcDigits::Milliseconds, "2027-01-05T03:20:31.987Z"},
        {system_clock::time_point{milliseconds(1799119231987)}, UtcDigits::Seconds, "2027-01-05T03:20:31Z"},
        // Leap day, the last millisecond of a year.
        {system_clock::time_point{milliseconds(1709164800000)}, UtcDigits::Milliseconds, "2024-02-29T00:00:00.000Z"},
        {system_clock::time_point{milliseconds(1735689599999)}, UtcDigits::Milliseconds, "2024-12-31T23:59:59.999Z"},
    };
    for (const auto &c : cases) EXPECT_EQ(program::utcText(c.when, c.digits), c.text);
}

}  // namespace
