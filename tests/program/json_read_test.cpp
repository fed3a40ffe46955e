// program::json::readFlatObject: what the writer writes reads back, and a
// line that is not one flat object is refused, never half read.
#include <gtest/gtest.h>

#include "program/json.h"
#include "program/json_read.h"

namespace {

using program::json::readFlatObject;
using Kind = program::json::Scalar::Kind;

// One object carries each kind of scalar through writer and reader. The \xff in the text is not
// valid UTF-8, so the text alone cannot bring it back; the writer adds a serial_hex member, from
// which exactText restores the bytes.
TEST(JsonRead, WhatTheWriterWritesReadsBack) {
    const std::string bytes = "SN\xff \"q\" \\ \t\x01 caf\xc3\xa9 \xf0\x9f\x98\x80";
    const auto line = program::json::Object()
                          .addText("serial", bytes)
                          .add("n", -42)
                          .add("big", INT64_MAX)
                          .add("yes", true)
                          .add("no", false)
                          .addNull("none")
                          .str();
    const auto o = readFlatObject(line);
    ASSERT_TRUE(o) << line;
    EXPECT_EQ(o->at("serial").text, "SN\xef\xbf\xbd \"q\" \\ \t\x01 caf\xc3\xa9 \xf0\x9f\x98\x80")
        << "the byte that is no UTF-8 as U+FFFD";
    EXPECT_EQ(o->at("serial_hex").text, program::json::hexBytes(bytes));
    EXPECT_EQ(program::json::exactText(*o, "serial"), bytes) << "whole again, from its hex";
    EXPECT_EQ(program::json::exactText(*o, "n"), std::nullopt) << "no text";
    // An odd digit count, a non-hex digit and a number in place of text: a broken hex member gives
    // no value, rather than falling back to the plain "x".
    for (const char *badHex : {R"({"s":"x","s_hex":"7"})", R"({"s":"x","s_hex":"zz"})", R"({"s":"x","s_hex":1})"})
        EXPECT_EQ(program::json::exactText(*readFlatObject(badHex), "s"), std::nullopt) << badHex;
    EXPECT_EQ(o->at("n").number, -42);
    // INT64_MAX has no exact double, so this holds only if integers are never read through
    // floating point.
    EXPECT_EQ(o->at("big").number, INT64_MAX);
    EXPECT_TRUE(o->at("yes").boolean);
    EXPECT_EQ(o->at("no").kind, Kind::Bool);
    EXPECT_FALSE(o->at("no").boolean);
    EXPECT_EQ(o->at("none").kind, Kind::Null);
    // Blanks around tokens are allowed. The pair d83d de00 joins into U+1F600, written as four
    // UTF-8 bytes.
    const auto escaped = readFlatObject(R"( {"s" : "\u00e9\ud83d\ude00\/\n"} )");
    ASSERT_TRUE(escaped);
    EXPECT_EQ(escaped->at("s").text, "\xc3\xa9\xf0\x9f\x98\x80/\n");
}

TEST(JsonRead, ALineThatIsNoFlatObjectIsRefused) {
    // Numbers must be integers that fit 64 bits, without leading zeros; surrogates must come in
    // pairs. The tab case is no raw string, so a real tab stands inside the JSON text, where only
    // its escape is allowed.
    for (const char *line : {
             "",
             "{",
             "[]",
             "{}x",
             R"({"a":1,})",
             R"({"a" 1})",
             R"({a:1})",
             R"({"a":[1]})",
             R"({"a":{"b":1}})",
             R"({"a":1.5})",
             R"({"a":1e3})",
             R"({"a":01})",
             R"({"a":-})",
             R"({"a":99999999999999999999})",
             R"({"a":"\ud800"})",
             R"({"a":"\udc00"})",
             R"({"a":"\x"})",
             "{\"a\":\"tab\there\"}",
             R"({"a":"unended})",
             R"({"a":tru})",
             R"({"a":nul})",
         }) {
        EXPECT_FALSE(readFlatObject(line)) << line;
    }
    // An empty object is a valid result, distinct from a refusal.
    EXPECT_TRUE(readFlatObject("{}"));
}

}  // namespace
