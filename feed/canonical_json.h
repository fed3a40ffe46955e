#pragma once
// The canonical form of a JSON value, the bytes a feed's signatures cover:
// object keys sorted by code point, no whitespace, strings as UTF-8 with
// only '"' and '\' escaped, integers only. A document is parsed leniently
// and its signed part re-encoded here before any signature is checked.
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace isp::feed {

using Json = nlohmann::json;

// The canonical text, or nullopt when the value holds what the form has no
// place for (a number with a fraction or an exponent, binary data).
std::optional<std::string> canonicalJson(const Json &value);

// Parses a document as it came from a feed; nullopt when it is not JSON.
std::optional<Json> parseJson(const std::string &text);

}  // namespace isp::feed
