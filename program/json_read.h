#pragma once
// Reads back one flat JSON object, a line of a JSON Lines stream such as
// corvane-cli's --events: members whose values are text, whole numbers,
// true, false or null. Nested objects, arrays and fractions are refused, as
// is anything after the object but white space.
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace program::json {

struct Scalar {
    enum class Kind { Null, Bool, Number, Text };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t number = 0;
    std::string text;  // UTF-8, escapes resolved
};

using FlatObject = std::map<std::string, Scalar>;

// The members of the object in line; nullopt when line is not one such
// object (a later member of the same name replaces an earlier one).
std::optional<FlatObject> readFlatObject(const std::string &line);

// The bytes of a text member as Object::addText() wrote them: from KEY_hex
// when there is one (the text was not UTF-8), else KEY itself; nullopt when
// neither is text (or the hex is not).
std::optional<std::string> exactText(const FlatObject &o, const std::string &key);

}  // namespace program::json
