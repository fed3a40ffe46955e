// The JSON writer: a document stays valid JSON whatever bytes it carries.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "program/json.h"

namespace {

using program::json::Array;
using program::json::Object;
using program::json::Value;

TEST(Json, TextIsQuotedAsJsonWhateverItsBytes) {
    const struct {
        const char *what;
        // A std::string, because the NUL case is built with an explicit length of 3; as a C string
        // it would end after "a".
        std::string text;
        std::string json;
    } cases[] = {
        {"plain", "abc", R"("abc")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\n\r\t", R"("\n\r\t")"},
        {"other controls", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {"a NUL inside", std::string("a\0b", 3), R"("a\u0000b")"},
        {"valid UTF-8 as it is", "gr\xc3\xbc\xc3\x9f \xe4\xb8\xad \xf0\x9f\x8e\xae", "\"gr\xc3\xbc\xc3\x9f \xe4\xb8\xad \xf0\x9f\x8e\xae\""},
        {"a stray continuation byte", "a\x80z", R"("a\ufffdz")"},
        {"a Latin-1 byte", "caf\xe9", R"("caf\ufffd")"},
        {"an overlong slash", "\xc0\xaf", R"("\ufffd\ufffd")"},
        {"an overlong three-byte form", "\xe0\x80\xaf", R"("\ufffd\ufffd\ufffd")"},
        {"a surrogate", "\xed\xa0\x80", R"("\ufffd\ufffd\ufffd")"},
        {"past U+10FFFF", "\xf4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},
        {"a sequence cut short at the end", "ok\xe4\xb8", R"("ok\ufffd\ufffd")"},
        {"a sequence cut short by ASCII", "\xe4" "a", R"("\ufffda")"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(program::json::quote(c.text), c.json) << c.what;
        EXPECT_TRUE(program::json::isUtf8(program::json::quote(c.text))) << c.what;
    }
}

// The rows sit at the edges of the encoding: f4 8f bf bf is the last code point and f5 can start
// nothing, c1 bf is an overlong 7f, ed bf bf a surrogate, and c3 alone lacks its second byte. ef
// bf bd is U+FFFD itself, valid when it comes as input.
TEST(Json, IsUtf8AcceptsOnlyWellFormedText) {
    const struct {
        std::string text;
        bool utf8;
    } cases[] = {
        {"", true},
        {"ascii", true},
        {"\xc3\xa9", true},
        {"\xef\xbf\xbd", true},
        {"\xf4\x8f\xbf\xbf", true},  // U+10FFFF
        {"\xc3", false},
        {"\xc1\xbf", false},
        {"\xed\xbf\xbf", false},
        {"\xf5\x80\x80\x80", false},
        {"\xff", false},
    };
    for (const auto &c : cases) EXPECT_EQ(program::json::isUtf8(c.text), c.utf8) << program::json::hexBytes(c.text);
}

// The text member replaces the bad byte, so the original survives only in the added where_hex: 62
// 61 64 ff 2e 6d 74 70. The valid "file" gets no such twin.
TEST(Json, AddTextKeepsBytesThatAreNotUtf8InHex) {
    Object o;
    o.addText("file", "ok.mtp").addText("where", "bad\xff.mtp");
    EXPECT_EQ(o.str(), R"({"file":"ok.mtp","where":"bad\ufffd.mtp","where_hex":"626164ff2e6d7470"})");
}

TEST(Json, ValuesOfEveryKindNest) {
    Object inner;
    inner.add("n", -5).addNull("none").add("yes", true);
    Object o;
    // The smallest int64 has no positive counterpart, so a writer that negated the number before
    // printing its digits would overflow here.
    o.add("list", Array{1, "two", Value(), Array{}}).add("inner", inner).add("big", std::numeric_limits<std::int64_t>::min());
    Object more;
    more.add("after", false);
    // append() puts the members of the other object after those already there, at the same level
    // rather than nested.
    o.append(more);
    EXPECT_EQ(o.str(),
              R"({"list":[1,"two",null,[]],"inner":{"n":-5,"none":null,"yes":true},"big":-9223372036854775808,"after":false})");
    EXPECT_EQ(Object().str(), "{}");
}

TEST(Json, DecimalsHaveTheirPlacesAndNoNumberJsonLacks) {
    EXPECT_EQ(Value::decimal(1.26, 1).str(), "1.3");
    EXPECT_EQ(Value::decimal(3, 3).str(), "3.000");
    EXPECT_EQ(Value::decimal(-0.5, 2).str(), "-0.50");
    // JSON has no spelling for NaN or infinity, so both become null.
    EXPECT_EQ(Value::decimal(std::nan(""), 2).str(), "null");
    EXPECT_EQ(Value::decimal(std::numeric_limits<double>::infinity(), 2).str(), "null");
}

}  // namespace
