#include "program/json.h"

#include <cmath>
#include <cstdio>

namespace program::json {
namespace {

// The length of the valid UTF-8 sequence at text[i], or 0 when none starts
// there.
std::size_t sequenceAt(const std::string &text, std::size_t i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
    const unsigned char lead = byte(i);
    if (lead < 0x80) return 1;
    std::size_t length;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    // The leads 0xC0 and 0xC1 are left out because they could only begin overlong forms; like a
    // continuation byte in lead position, they end in the 0 below.
    if (lead >= 0xC2 && lead <= 0xDF) length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;   // no overlong form
        if (lead == 0xED) high = 0x9F;  // no surrogate
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;   // no overlong form
        if (lead == 0xF4) high = 0x8F;  // nothing past U+10FFFF
    } else {
        return 0;
    }
    // Must come before the later bytes are read: a sequence cut off by the end of text, such as a
    // final 0xE2 0x82, counts as invalid.
    if (i + length > text.size()) return 0;
    if (byte(i + 1) < low || byte(i + 1) > high) return 0;
    for (std::size_t k = 2; k < length; ++k)
        if (byte(i + k) < 0x80 || byte(i + k) > 0xBF) return 0;
    return length;
}

}  // namespace

bool isUtf8(const std::string &text) {
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequenceAt(text, i);
        if (!n) return false;
        i += n;
    }
    return true;
}

std::string validUtf8(const std::string &text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t n = sequenceAt(text, i);
        if (n) out.append(text, i, n);
        else out += "\xEF\xBF\xBD";
        i += n ? n : 1;
    }
    return out;
}

std::string hexBytes(const std::string &text) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : text) {
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

std::string quote(const std::string &text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        const std::size_t n = sequenceAt(text, i);
        // Just one byte is skipped before the scan restarts, so 0xE2 0x82 'A' gives two U+FFFD and
        // then A: the valid character after a broken sequence survives.
        if (n == 0) {
            out += "\\ufffd";
            ++i;
            continue;
        }
        if (n > 1) {
            out.append(text, i, n);
            i += n;
            continue;
        }
        ++i;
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

Object &Object::add(std::string key, Value value) {
    // Members stay in the order they were added, and a repeated key is not merged: both are
    // written.
    members_.emplace_back(std::move(key), std::move(value));
    return *this;
}

Object &Object::addNull(std::string key) { return add(std::move(key), Value()); }

Object &Object::addText(const std::string &key, const std::string &bytes) {
    add(key, bytes);
    if (!isUtf8(bytes)) add(key + "_hex", hexBytes(bytes));
    return *this;
}

Object &Object::append(const Object &other) {
    members_.insert(members_.end(), other.members_.begin(), other.members_.end());
    return *this;
}

void Object::write(std::string &out) const {
    out += '{';
    for (std::size_t i = 0; i < members_.size(); ++i) {
        if (i) out += ',';
        out += quote(members_[i].first);
        out += ':';
        members_[i].second.write(out);
    }
    out += '}';
}

std::string Object::str() const {
    std::string out;
    write(out);
    return out;
}

Value Value::decimal(double number, int places) {
    Value v;
    char text[64];
    // JSON has no NaN or infinity.
    if (!std::isfinite(number)) return v;
    std::snprintf(text, sizeof text, "%.*f", places, number);
    v.kind_ = Kind::Decimal;
    v.text_ = text;
    return v;
}

void Value::write(std::string &out) const {
    switch (kind_) {
    case Kind::Null: out += "null"; break;
    case Kind::Bool: out += bool_ ? "true" : "false"; break;
    case Kind::Number: out += std::to_string(number_); break;
    case Kind::Decimal: out += text_; break;
    case Kind::Text: out += quote(text_); break;
    case Kind::Array:
        out += '[';
        for (std::size_t i = 0; i < items_.size(); ++i) {
            if (i) out += ',';
            items_[i].write(out);
        }
        out += ']';
        break;
    case Kind::Object: object_.write(out); break;
    }
}

std::string Value::str() const {
    std::string out;
    write(out);
    return out;
}

}  // namespace program::json
