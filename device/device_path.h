#pragma once
// Reads the USB vendor and product ids out of a device interface path such
// as \\?\hid#vid_04d9&pid_8022&mi_00#7&1a2b3c&0&0000#{4d1e55b2-...}.
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace corvane {

struct DeviceId {
    std::uint16_t vendorId = 0;
    std::uint16_t productId = 0;
    bool operator==(const DeviceId &) const = default;
};

// An index-checked read past the end of a split: the path lacks a piece the
// parser needs. Carried up to the application's event dispatch.
class InvalidArgument : public std::invalid_argument {
public:
    InvalidArgument();
};

// An index-checked array of strings.
class StringArray {
public:
    const std::string &at(std::size_t i) const;  // throws InvalidArgument
    std::size_t size() const { return items_.size(); }
    void clear() { items_.clear(); }
    void add(std::string s) { items_.push_back(std::move(s)); }

private:
    std::vector<std::string> items_;
};

// Cuts `text` at every `delimiter` (multibyte-aware: a delimiter byte that is
// the second byte of a double-byte character is not a delimiter). Returns the
// number of pieces, at least 1.
int SplitString(std::string text, char delimiter, StringArray &parts);

// Stores the ids when the path has exactly four '#' pieces; leaves them as
// they are otherwise. Throws InvalidArgument when the hardware piece lacks an
// '&' or an '_' that it needs.
void ParseDevicePath(std::string path, std::uint16_t &vendorId, std::uint16_t &productId);

}  // namespace corvane
