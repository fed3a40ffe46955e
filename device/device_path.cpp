#include "device/device_path.h"

#include <cerrno>
#include <cstdlib>
#include <cwchar>

namespace corvane {

InvalidArgument::InvalidArgument() : std::invalid_argument("遇到不适当的参数。") {}

const std::string &StringArray::at(std::size_t i) const {
    if (i >= items_.size()) throw InvalidArgument();
    return items_[i];
}

namespace {

// Byte position of the first `delimiter` character in `text`, stepping over
// whole characters of the locale's multibyte encoding; npos when none.
std::size_t findCharacter(const std::string &text, char delimiter) {
    std::mbstate_t state{};
    std::size_t i = 0;
    while (i < text.size()) {
        if (text[i] == delimiter) return i;
        std::size_t n = std::mbrlen(text.data() + i, text.size() - i, &state);
        if (n == static_cast<std::size_t>(-2)) return std::string::npos;  // lead byte before the end
        if (n == 0 || n == static_cast<std::size_t>(-1)) {
            state = {};
            n = 1;  // an invalid byte counts as one character
        }
        i += n;
    }
    return std::string::npos;
}

// strtoul(text, base 16) with a 32-bit unsigned result, low 16 bits kept.
std::uint16_t hexId(const std::string &text) {
    errno = 0;
    const unsigned long long value = std::strtoull(text.c_str(), nullptr, 16);
    if (errno == ERANGE) return 0xFFFF;
    const auto first = text.find_first_not_of(" \t\n\v\f\r");
    const bool negative = first != std::string::npos && text[first] == '-';
    const unsigned long long magnitude = negative ? 0ULL - value : value;
    if (magnitude > 0xFFFFFFFFULL) return 0xFFFF;  // saturates like a 32-bit strtoul
    std::uint32_t result = static_cast<std::uint32_t>(magnitude);
    if (negative) result = 0u - result;
    return static_cast<std::uint16_t>(result & 0xFFFF);
}

}  // namespace

int SplitString(std::string text, char delimiter, StringArray &parts) {
    parts.clear();
    std::string rest = std::move(text);
    while (!rest.empty()) {
        std::size_t i = findCharacter(rest, delimiter);
        if (i == std::string::npos) break;
        parts.add(rest.substr(0, i));
        rest = rest.substr(i + 1);
    }
    parts.add(rest);
    return static_cast<int>(parts.size());
}

void ParseDevicePath(std::string path, std::uint16_t &vendorId, std::uint16_t &productId) {
    StringArray pieces, hardware, vendorPart, productPart;
    if (SplitString(std::move(path), '#', pieces) != 4) return;
    SplitString(pieces.at(1), '&', hardware);
    SplitString(hardware.at(0), '_', vendorPart);
    SplitString(hardware.at(1), '_', productPart);
    vendorId = hexId(vendorPart.at(1));
    productId = hexId(productPart.at(1));
}

}  // namespace corvane
