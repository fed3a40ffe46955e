#include "program/json.h"

#include <cstdio>

namespace program::json {

std::string quote(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) {
                char escaped[8];
                std::snprintf(escaped, sizeof escaped, "\\u%04x", static_cast<unsigned char>(c));
                out += escaped;
            } else {
                out += c;
            }
        }
    }
    return out + "\"";
}

Object &Object::addJson(const char *key, const std::string &value) {
    if (!body_.empty()) body_ += ",";
    body_ += quote(key) + ":" + value;
    return *this;
}

Object &Object::add(const char *key, const std::string &text) { return addJson(key, quote(text)); }
Object &Object::add(const char *key, std::int64_t number) { return addJson(key, std::to_string(number)); }
Object &Object::add(const char *key, bool value) { return addJson(key, value ? "true" : "false"); }
Object &Object::addNull(const char *key) { return addJson(key, "null"); }

std::string array(const std::vector<std::string> &values) {
    std::string out = "[";
    for (std::size_t i = 0; i < values.size(); ++i) out += (i ? "," : "") + values[i];
    return out + "]";
}

}  // namespace program::json
