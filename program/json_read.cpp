/*
 * Parses one line by recursive descent, with a single index that moves forward through the text
 * and is shared by all the parsing steps. object() drives the loop over members, text() and
 * scalar() consume the pieces, and the first false from any of them makes the whole result
 * nullopt, so a caller never sees a partly read object. exactText() then works on the finished
 * map, undoing the hex form that Object::addText() gives to text that is not UTF-8.
 */
#include "program/json_read.h"

#include <cctype>
#include <limits>
#include <string_view>

namespace program::json {
namespace {

class Reader {
public:
    explicit Reader(const std::string &text) : s_(text) {}

    std::optional<FlatObject> object() {
        FlatObject members;
        if (!take('{')) return std::nullopt;
        if (!take('}')) {
            do {
                std::string key;
                Scalar value;
                // A key must follow each comma, so {"a":1,} is refused. key and value are fresh on
                // every pass, which scalar() relies on for null.
                if (!text(key) || !take(':') || !scalar(value)) return std::nullopt;
                members[key] = std::move(value);
            } while (take(','));
            if (!take('}')) return std::nullopt;
        }
        space();
        // take() has already consumed the closing brace; anything but white space after it, even a
        // second object, refuses the line.
        if (i_ != s_.size()) return std::nullopt;
        return members;
    }

private:
    void space() {
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t' || s_[i_] == '\n' || s_[i_] == '\r')) ++i_;
    }
    bool take(char c) {
        space();
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool word(const char *w) {
        const std::string_view v(w);
        if (s_.compare(i_, v.size(), v) != 0) return false;
        i_ += v.size();
        return true;
    }
    bool hex4(unsigned &unit) {
        if (i_ + 4 > s_.size()) return false;
        unit = 0;
        for (int k = 0; k < 4; ++k) {
            const char c = s_[i_++];
            unit <<= 4;
            if (c >= '0' && c <= '9') unit |= static_cast<unsigned>(c - '0');
            else if (c >= 'a' && c <= 'f') unit |= static_cast<unsigned>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F') unit |= static_cast<unsigned>(c - 'A' + 10);
            else return false;
        }
        return true;
    }
    static void utf8(std::string &out, unsigned cp) {
        if (cp < 0x80) {
            out += static_cast<char>(cp);
        } else if (cp < 0x800) {
            out += static_cast<char>(0xC0 | (cp >> 6));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else if (cp < 0x10000) {
            out += static_cast<char>(0xE0 | (cp >> 12));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (cp >> 18));
            out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (cp & 0x3F));
        }
    }
    bool escape(std::string &out) {
        if (i_ >= s_.size()) return false;
        switch (const char c = s_[i_++]) {
        case '"':
        case '\\':
        case '/': out += c; return true;
        case 'b': out += '\b'; return true;
        case 'f': out += '\f'; return true;
        case 'n': out += '\n'; return true;
        case 'r': out += '\r'; return true;
        case 't': out += '\t'; return true;
        case 'u': {
            unsigned unit = 0;
            if (!hex4(unit)) return false;
            if (unit >= 0xDC00 && unit <= 0xDFFF) return false;  // a low surrogate alone
            if (unit >= 0xD800 && unit <= 0xDBFF) {
                unsigned low = 0;
                if (!word("\\u") || !hex4(low) || low < 0xDC00 || low > 0xDFFF) return false;
                // Each half carries ten bits: D83D and DE00 give 0x10000 + (0x3D << 10) + 0x200 =
                // 0x1F600, which utf8() writes as four bytes.
                unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            }
            utf8(out, unit);
            return true;
        }
        default: return false;
        }
    }
    bool text(std::string &out) {
        if (!take('"')) return false;
        while (i_ < s_.size()) {
            const char c = s_[i_++];
            if (c == '"') return true;
            // Raw control characters are not allowed inside a JSON string; they have to come as
            // escapes.
            if (static_cast<unsigned char>(c) < 0x20) return false;
            if (c != '\\') out += c;
            else if (!escape(out)) return false;
        }
        return false;
    }
    bool number(std::int64_t &out) {
        const bool negative = i_ < s_.size() && s_[i_] == '-';
        if (negative) ++i_;
        const std::size_t first = i_;
        std::uint64_t n = 0;
        // The negative range reaches one further than the positive, so the limit on the magnitude
        // depends on the sign.
        const std::uint64_t most = negative ? std::uint64_t(std::numeric_limits<std::int64_t>::max()) + 1
                                            : std::uint64_t(std::numeric_limits<std::int64_t>::max());
        while (i_ < s_.size() && std::isdigit(static_cast<unsigned char>(s_[i_]))) {
            const auto digit = static_cast<std::uint64_t>(s_[i_++] - '0');
            // Tested before multiplying, so n cannot wrap. With n at 922337203685477580, a next
            // digit of 8 is refused for a positive number but accepted after a minus sign, where
            // it gives the smallest int64.
            if (n > (most - digit) / 10) return false;
            n = n * 10 + digit;
        }
        // Refuses a missing digit, as in a lone minus sign, and leading zeros such as 007; a
        // single 0 passes.
        if (i_ == first || (s_[first] == '0' && i_ - first > 1)) return false;
        if (i_ < s_.size() && (s_[i_] == '.' || s_[i_] == 'e' || s_[i_] == 'E')) return false;
        // Negating while still unsigned avoids signed overflow for the smallest int64, whose
        // magnitude has no positive int64 counterpart.
        out = negative ? static_cast<std::int64_t>(0 - n) : static_cast<std::int64_t>(n);
        return true;
    }
    bool scalar(Scalar &v) {
        space();
        if (i_ >= s_.size()) return false;
        const char c = s_[i_];
        if (c == '"') {
            v.kind = Scalar::Kind::Text;
            return text(v.text);
        }
        // kind is left alone here, since a new Scalar already starts as Null.
        if (word("null")) return true;
        if (word("true") || word("false")) {
            v.kind = Scalar::Kind::Bool;
            // The index now stands just past the word, and the two letters before it tell the
            // cases apart: "ue" ends true, "se" ends false.
            v.boolean = s_[i_ - 1] == 'e' && s_[i_ - 2] == 'u';
            return true;
        }
        v.kind = Scalar::Kind::Number;
        return number(v.number);
    }

    const std::string &s_;
    std::size_t i_ = 0;
};

}  // namespace

std::optional<FlatObject> readFlatObject(const std::string &line) { return Reader(line).object(); }

std::optional<std::string> exactText(const FlatObject &o, const std::string &key) {
    // The hex member wins even when key itself is present, because the plain text may hold U+FFFD
    // in place of the real bytes. If the hex is malformed, the result is nullopt rather than that
    // lossy text.
    if (auto hex = o.find(key + "_hex"); hex != o.end()) {
        const std::string &digits = hex->second.text;
        if (hex->second.kind != Scalar::Kind::Text || digits.size() % 2) return std::nullopt;
        std::string bytes;
        for (std::size_t i = 0; i < digits.size(); i += 2) {
            unsigned byte = 0;
            for (char c : {digits[i], digits[i + 1]}) {
                byte <<= 4;
                // Only lower-case digits are accepted, the form hexBytes() writes; "fF" gives
                // nullopt.
                if (c >= '0' && c <= '9') byte |= static_cast<unsigned>(c - '0');
                else if (c >= 'a' && c <= 'f') byte |= static_cast<unsigned>(c - 'a' + 10);
                else return std::nullopt;
            }
            bytes += static_cast<char>(byte);
        }
        return bytes;
    }
    auto it = o.find(key);
    if (it == o.end() || it->second.kind != Scalar::Kind::Text) return std::nullopt;
    return it->second.text;
}

}  // namespace program::json
