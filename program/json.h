#pragma once
// Just enough JSON for the tools' --json documents.
#include <cstdint>
#include <string>
#include <vector>

namespace program::json {

std::string quote(const std::string &text);

class Object {
public:
    Object &add(const char *key, const std::string &text);
    Object &add(const char *key, const char *text) { return add(key, std::string(text)); }
    Object &add(const char *key, std::int64_t number);
    Object &add(const char *key, int number) { return add(key, static_cast<std::int64_t>(number)); }
    Object &add(const char *key, bool value);
    Object &addNull(const char *key);
    // A value that is JSON already: an Object's str(), an array().
    Object &addJson(const char *key, const std::string &value);
    std::string str() const { return "{" + body_ + "}"; }

private:
    std::string body_;
};

std::string array(const std::vector<std::string> &values);

}  // namespace program::json
