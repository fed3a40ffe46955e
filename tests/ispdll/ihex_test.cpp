/*
 * Feeds hand-written Intel HEX texts to the parser with a limit of 15744 bytes and checks which
 * side of its result comes back: an image, or a string with the reason for refusing. One test
 * follows addresses and gaps through a valid text, the other pairs each bad text with words its
 * reason must contain.
 */
#include <gtest/gtest.h>

#include "protocol/ihex.h"

namespace {

TEST(IntelHex, ReadsRecordsWithGapsAndExtendedAddresses) {
    const std::string text =
        ":0400100001020304E2\n"
        ":020000040000FA\n"
        ":02002000AABB79\r\n"
        ":00000001FF\n";
    auto result = isp::ihex::parse(text, 15744);
    // The message after << is evaluated only on failure, so std::get cannot throw on a good image.
    ASSERT_TRUE(std::holds_alternative<isp::ihex::Image>(result)) << std::get<std::string>(result);
    const auto &image = std::get<isp::ihex::Image>(result);
    EXPECT_EQ(image.base, 0x10u);
    // The data spans 0x10 to 0x21, gap included: 0x22 - 0x10 = 0x12 bytes.
    ASSERT_EQ(image.data.size(), 0x12u);
    EXPECT_EQ(image.data[0], 0x01);
    EXPECT_EQ(image.data[4], 0xFF);  // the gap stays erased
    EXPECT_EQ(image.data[0x10], 0xAA);
}

TEST(IntelHex, RejectsTheKnownTraps) {
    const std::pair<const char *, const char *> cases[] = {
        {":0400100001020304E2\n", "no end-of-file record"},
        {":00000001FF\n:0400100001020304E2\n", "data after the end-of-file"},
        {":10001000010203\n:00000001FF\n", "length does not match"},  // count says 16, 3 given
        {":0\n:00000001FF\n", "not an Intel HEX record"},             // shorter than a record
        {":0400100001020304E3\n:00000001FF\n", "checksum"},
        {"0400100001020304E2\n:00000001FF\n", "not an Intel HEX record"},  // no colon
        {":04001000010203G4E2\n:00000001FF\n", "not an Intel HEX record"},
        {":020000040001F9\n:0100000000FF\n:00000001FF\n", "outside the application region"},  // 0x10000
        {":02000002F0000C\n:0100000000FF\n:00000001FF\n", "outside the application region"},  // segment 0xF0000
        {":01FFFF000001\n:00000001FF\n", "outside the application region"},                   // offset past 15744
        {":00000001FF\n", "no data records"},
        {":0100000701F7\n:00000001FF\n", "unknown record type"},
        {":0100000401FA\n:00000001FF\n", "two bytes"},
    };
    for (const auto &[text, reason] : cases) {
        auto result = isp::ihex::parse(text, 15744);
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << text;
        // Matching only part of the reason leaves the parser free to add details around it.
        EXPECT_NE(std::get<std::string>(result).find(reason), std::string::npos)
            << text << " -> " << std::get<std::string>(result);
    }
}

}  // namespace
