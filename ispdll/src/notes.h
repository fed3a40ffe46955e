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
    // The look itself could not be made whole (out of descriptors or
    // memory): controllers that are there may be missing from it, so no
    // answer about them may be drawn from it.
    void lookFailed(const std::string &why) {
        if (failure_.empty()) failure_ = why;
    }
    const std::string &lookFailure() const { return failure_; }
    const std::string &text() const { return text_; }
    // ISP_ERR_NONE while no controller has failed.
    std::int32_t kind() const { return kind_; }

private:
    std::string text_, failure_;
    std::int32_t kind_ = ISP_ERR_NONE;
};

}  // namespace isp
