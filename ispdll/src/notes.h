#pragma once
// What a look for controllers could not use, for people: remarks about the
// look itself, and each controller's failure with the where it is about kept
// apart from its reason; and, for programs, the kind of the first
// controller's failure.
#include <cstdint>
#include <string>
#include <vector>

#include "ispdll.h"

namespace isp {

class Notes {
public:
    // A remark about the look itself (a bus that cannot be read): no kind.
    Notes &operator+=(std::string remark) {
        entries_.push_back({{}, std::move(remark)});
        return *this;
    }
    // One controller's failure, about where ("" when the reason names its
    // subject itself); the first one's kind is the kind of all.
    void add(std::int32_t kind, std::string where, std::string reason) {
        if (kind_ == ISP_ERR_NONE) kind_ = kind;
        entries_.push_back({std::move(where), std::move(reason)});
    }
    // The look itself could not be made whole (out of descriptors or
    // memory): controllers that are there may be missing from it, so no
    // answer about them may be drawn from it.
    void lookFailed(const std::string &why) {
        if (failure_.empty()) failure_ = why;
    }
    const std::string &lookFailure() const { return failure_; }
    bool empty() const { return entries_.empty(); }
    // Every entry, "WHERE: reason" or the remark, joined by "; ".
    std::string text() const { return joined(nullptr); }
    // The same for a list entry about where: its own reasons without it.
    std::string about(const std::string &where) const { return joined(&where); }
    // ISP_ERR_NONE while no controller has failed.
    std::int32_t kind() const { return kind_; }

private:
    struct Entry {
        std::string where, reason;
    };
    std::string joined(const std::string *subject) const {
        std::string text;
        for (const auto &e : entries_) {
            if (!text.empty()) text += "; ";
            text += e.where.empty() || (subject && e.where == *subject) ? e.reason : e.where + ": " + e.reason;
        }
        return text;
    }

    std::vector<Entry> entries_;
    std::string failure_;
    std::int32_t kind_ = ISP_ERR_NONE;
};

}  // namespace isp
