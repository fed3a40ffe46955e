/*
 * Pins down how a device path is cut at its delimiters and how the vendor and product ids are read
 * from it. ParseDevicePath wants exactly four pieces between '#' characters and takes the ids from
 * the second. The tests separate two kinds of bad input: a wrong number of pieces leaves the ids
 * untouched without an error, while four pieces with an unusable second one throw InvalidArgument.
 */
#include <gtest/gtest.h>

#include "device/device_path.h"

namespace {

using corvane::InvalidArgument;
using corvane::ParseDevicePath;
using corvane::SplitString;
using corvane::StringArray;

// Copies the pieces into a vector so they compare in one step, and checks on each call that the
// returned count matches the array's size.
std::vector<std::string> split(const std::string &text, char delimiter) {
    StringArray parts;
    const int count = SplitString(text, delimiter, parts);
    std::vector<std::string> out;
    for (std::size_t i = 0; i < parts.size(); ++i) out.push_back(parts.at(i));
    EXPECT_EQ(count, static_cast<int>(out.size()));
    return out;
}

TEST(SplitString, CutsAtEveryDelimiterKeepingEmptyPieces) {
    using V = std::vector<std::string>;
    // There is one piece more than there are delimiters: "a,,b" has two commas and gives three
    // pieces, and empty text still gives one empty piece.
    const std::tuple<std::string, char, V> cases[] = {
        {"", '#', V{""}},
        {"abc", '#', V{"abc"}},
        {"#", '#', V{"", ""}},
        {"a,,b", ',', V{"a", "", "b"}},
        {"a,b,", ',', V{"a", "b", ""}},
        {",a", ',', V{"", "a"}},
        {"vid_04d9&pid_8022&mi_00", '&', V{"vid_04d9", "pid_8022", "mi_00"}},
    };
    for (const auto &[text, delimiter, expected] : cases) EXPECT_EQ(split(text, delimiter), expected) << text;
}

TEST(SplitString, EmptiesTheArrayFirst) {
    StringArray parts;
    SplitString("x,y,z", ',', parts);
    EXPECT_EQ(SplitString("q", ',', parts), 1);
    EXPECT_EQ(parts.at(0), "q");
    // Had the earlier three pieces stayed, index 1 would still give "y" instead of throwing.
    EXPECT_THROW(parts.at(1), InvalidArgument);
}

struct ParseCase {
    const char *path;
    std::uint16_t vendor, product;
};

TEST(ParseDevicePath, ReadsTheIdsOfTheSecondPiece) {
    const ParseCase cases[] = {
        {R"(\\?\hid#vid_04d9&pid_8022&mi_00#7&1a2b&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030})", 0x04D9, 0x8022},
        {R"(\\?\usb#VID_04D9&PID_8022#SER#{a5dcbf10-6530-11d2-901f-00c04fb951ed})", 0x04D9, 0x8022},
        {"x#VID_04d9x&PID_80zz#a#b", 0x04D9, 0x0080},    // digits end at the first other character
        {"x#VID_04D9_REV_1&PID_1#a#b", 0x04D9, 0x0001},  // later underscores are ignored
        {"x#VID_12345&PID_0x8022#a#b", 0x2345, 0x8022},  // low 16 bits; 0x prefix
        {"x#VID_123456789&PID_1#a#b", 0xFFFF, 0x0001},   // above 32 bits saturates
        {"x#VID_-1&PID_+ 5#a#b", 0xFFFF, 0x0000},        // minus wraps; a sign then space reads nothing
        {"x#VID_ 1f&PID_PID#a#b", 0x001F, 0x0000},       // leading space skipped; no digits is 0
        {"x#VID_&PID_#a#b", 0x0000, 0x0000},
        {"#VID_1&PID_2##", 0x0001, 0x0002},  // pieces 0, 2, 3 may be empty
    };
    for (const auto &c : cases) {
        // The starting values match no expected id, so an id that was never written shows up as a
        // failure.
        std::uint16_t vendor = 0xAAAA, product = 0xBBBB;
        ParseDevicePath(c.path, vendor, product);
        EXPECT_EQ(vendor, c.vendor) << c.path;
        EXPECT_EQ(product, c.product) << c.path;
    }
}

TEST(ParseDevicePath, LeavesTheIdsAloneUnlessThereAreFourPieces) {
    // These split into one, three, five and one pieces. The middle two hold readable ids, so the
    // piece count alone decides.
    for (const char *path : {"", "a#VID_1&PID_2#b", "a#VID_1&PID_2#b#c#d", "no pieces at all"}) {
        std::uint16_t vendor = 7, product = 9;
        EXPECT_NO_THROW(ParseDevicePath(path, vendor, product)) << path;
        EXPECT_EQ(vendor, 7) << path;
        EXPECT_EQ(product, 9) << path;
    }
}

TEST(ParseDevicePath, FailsWhenAPieceItNeedsIsMissing) {
    // All have four pieces and so pass the count check. They lack, in turn, the '&', the
    // underscore after VID, the one after PID, and the whole second piece.
    for (const char *path : {"a#VID_04D9_PID_8022#b#c", "a#VID04D9&PID_8022#b#c", "a#VID_04D9&PID8022#b#c", "a##b#c"}) {
        std::uint16_t vendor = 0, product = 0;
        EXPECT_THROW(ParseDevicePath(path, vendor, product), InvalidArgument) << path;
    }
    std::uint16_t vendor = 0, product = 0;
    EXPECT_THROW(ParseDevicePath("a#VID_04D9&PID8022#b#c", vendor, product), InvalidArgument);
    // After a throw the outputs may be half updated, so a caller must not use them as a pair.
    EXPECT_EQ(vendor, 0x04D9) << "the vendor id is stored before the product's check fails";
    try {
        ParseDevicePath("a#X#b#c", vendor, product);
    } catch (const InvalidArgument &e) {
        // The exact text matters: the tracker hands it on in its failure report, and the tracker's
        // tests expect the same words.
        EXPECT_STREQ(e.what(), "遇到不适当的参数。");
    }
}

}  // namespace
