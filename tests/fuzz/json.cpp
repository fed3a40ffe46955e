// The JSON writer, on any bytes: the text always comes out as one valid
// JSON string that reads back as the bytes, each byte that is not part of
// valid UTF-8 as U+FFFD; with addText, the hex gives the bytes exactly.
#include <string>

#include "fuzz_entry.h"
#include "program/json.h"

namespace {

// Reads a JSON string literal strictly (RFC 8259); false when it is none.
bool unquote(const std::string &json, std::string &text) {
    if (json.size() < 2 || json.front() != '"' || json.back() != '"') return false;
    for (std::size_t i = 1; i + 1 < json.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(json[i]);
        if (c < 0x20 || c == '"') return false;
        if (c != '\\') {
            text += static_cast<char>(c);
            continue;
        }
        if (++i + 1 >= json.size()) return false;
        switch (json[i]) {
        case '"': text += '"'; break;
        case '\\': text += '\\'; break;
        case '/': text += '/'; break;
        case 'b': text += '\b'; break;
        case 'f': text += '\f'; break;
        case 'n': text += '\n'; break;
        case 'r': text += '\r'; break;
        case 't': text += '\t'; break;
        case 'u': {
            if (i + 5 >= json.size()) return false;
            const unsigned long code = std::stoul(json.substr(i + 1, 4), nullptr, 16);
            i += 4;
            if (code < 0x80) text += static_cast<char>(code);
            else if (code == 0xFFFD) text += "\xef\xbf\xbd";
            else return false;  // the writer escapes nothing else
            break;
        }
        default: return false;
        }
    }
    return true;
}

// The bytes with each one that starts no valid UTF-8 sequence replaced.
std::string replaced(const std::string &bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        bool whole = false;
        for (std::size_t n = 4; n >= 1 && !whole; --n)
            if (i + n <= bytes.size() && program::json::isUtf8(bytes.substr(i, n))) {
                out.append(bytes, i, n);
                i += n - 1;
                whole = true;
            }
        if (!whole) out += "\xef\xbf\xbd";
    }
    return out;
}

}  // namespace

extern "C" int FUZZ_ENTRY(const std::uint8_t *data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char *>(data), size);
    const std::string json = program::json::quote(bytes);
    FUZZ_CHECK(program::json::isUtf8(json));
    std::string back;
    FUZZ_CHECK(unquote(json, back));
    FUZZ_CHECK(back == replaced(bytes));

    const std::string document = program::json::Object().addText("t", bytes).str();
    const bool utf8 = program::json::isUtf8(bytes);
    FUZZ_CHECK(utf8 == (document.find("\"t_hex\":\"" + program::json::hexBytes(bytes) + "\"") == std::string::npos));
    return 0;
}
