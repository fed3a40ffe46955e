#pragma once
// Just enough JSON for the tools' --json documents, built from values and
// written out in one place, so that a document is valid whatever the bytes
// it carries: text that is not UTF-8 gets U+FFFD for each byte that does
// not belong to a valid sequence (JSON has no way to carry a raw byte).
#include <concepts>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace program::json {

class Value;
using Array = std::vector<Value>;

class Object {
public:
    Object &add(std::string key, Value value);
    Object &addNull(std::string key);
    // Text, and when it is not valid UTF-8 also KEY_hex: every byte of it in
    // hex, for the caller who needs the text exactly (to name the file or
    // the controller again).
    Object &addText(const std::string &key, const std::string &bytes);
    // Every member of other, after those already here.
    Object &append(const Object &other);
    std::string str() const;
    void write(std::string &out) const;

private:
    std::vector<std::pair<std::string, Value>> members_;
};

class Value {
public:
    Value() = default;  // null
    Value(std::nullptr_t) {}
    Value(bool b) : kind_(Kind::Bool), bool_(b) {}
    template <std::integral T>
    requires(!std::same_as<T, bool>) Value(T n) : kind_(Kind::Number), number_(static_cast<std::int64_t>(n)) {}
    Value(const char *text) : kind_(Kind::Text), text_(text) {}
    Value(std::string text) : kind_(Kind::Text), text_(std::move(text)) {}
    Value(Array items) : kind_(Kind::Array), items_(std::move(items)) {}
    Value(Object object) : kind_(Kind::Object), object_(std::move(object)) {}
    // A number with a fraction, written with `places` digits after the point.
    static Value decimal(double number, int places);

    std::string str() const;
    void write(std::string &out) const;

private:
    enum class Kind { Null, Bool, Number, Decimal, Text, Array, Object };
    Kind kind_ = Kind::Null;
    bool bool_ = false;
    std::int64_t number_ = 0;
    std::string text_;
    Array items_;
    Object object_;
};

// text as a JSON string, quotes included.
std::string quote(const std::string &text);

// True when text is wholly valid UTF-8 (no overlong forms, no surrogates).
bool isUtf8(const std::string &text);

// text with U+FFFD for each byte that does not belong to a valid UTF-8
// sequence, as quote() writes it.
std::string validUtf8(const std::string &text);

// Every byte of text as two lower-case hex digits.
std::string hexBytes(const std::string &text);

}  // namespace program::json
