#pragma once
// What a look for controllers could not use: "WHERE: why; " pieces for
// people, and the kind of the first controller's failure for programs.
#include <cstdint>
#include <string>

#include "ispdll.h"

namespace isp {

class Notes {
public:
    // A remark about the look itself (a bus that cannot be read): no kind.
    Notes &operator+=(const std::string &text) {
        text_ += text;
        return *this;
    }
    // One controller's failure; the first one's kind is the kind of all.
    void add(std::int32_t kind, const std::string &text) {
        if (kind_ == ISP_ERR_NONE) kind_ = kind;
        text_ += text;
    }
    const std::string &text() const { return text_; }
    // ISP_ERR_NONE while no controller has failed.
    std::int32_t kind() const { return kind_; }

private:
    std::string text_;
    std::int32_t kind_ = ISP_ERR_NONE;
};

}  // namespace isp
