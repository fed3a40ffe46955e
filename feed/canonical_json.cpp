/*
 * Turns a parsed JSON value into one fixed byte sequence, and parses text into such values without
 * throwing. put() walks the value recursively and appends to a single string, with putString()
 * writing both keys and string values. A false from a nested call passes straight up to
 * canonicalJson(), which then drops the partly written text.
 */
#include "feed/canonical_json.h"

namespace isp::feed {
namespace {

void putString(std::string &out, const std::string &text) {
    out += '"';
    for (char c : text) {
        // The string a"b\c goes out as "a\"b\\c"; a newline or other control character is written
        // as its raw byte, not as \n.
        if (c == '"' || c == '\\') out += '\\';
        out += c;
    }
    out += '"';
}

bool put(std::string &out, const Json &value) {
    switch (value.type()) {
    case Json::value_t::null: out += "null"; return true;
    case Json::value_t::boolean: out += value.get<bool>() ? "true" : "false"; return true;
    case Json::value_t::number_integer: out += std::to_string(value.get<std::int64_t>()); return true;
    // Kept apart from the signed case so that values above the int64 maximum, such as
    // 18446744073709551615, keep their digits.
    case Json::value_t::number_unsigned: out += std::to_string(value.get<std::uint64_t>()); return true;
    case Json::value_t::string: putString(out, value.get_ref<const std::string &>()); return true;
    case Json::value_t::array: {
        out += '[';
        bool first = true;
        for (const auto &item : value) {
            if (!first) out += ',';
            first = false;
            if (!put(out, item)) return false;
        }
        out += ']';
        return true;
    }
    case Json::value_t::object: {
        // nlohmann's objects are std::map<std::string, ...>: their order is
        // that of the keys' bytes, which for UTF-8 is the code points' order.
        out += '{';
        bool first = true;
        for (const auto &[key, item] : value.items()) {
            if (!first) out += ',';
            first = false;
            putString(out, key);
            out += ':';
            if (!put(out, item)) return false;
        }
        out += '}';
        return true;
    }
    default: return false;  // floats, binary, discarded
    }
}

}  // namespace

std::optional<std::string> canonicalJson(const Json &value) {
    std::string out;
    if (!put(out, value)) return std::nullopt;
    return out;
}

std::optional<Json> parseJson(const std::string &text) {
    // The false turns exceptions off: a syntax error gives a discarded value, tested below.
    Json value = Json::parse(text, nullptr, false);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

}  // namespace isp::feed
