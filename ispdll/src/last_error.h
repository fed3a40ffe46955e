#pragma once
// The text of the last failure. The caller's thread and the worker both
// write it.
#include <cstdint>
#include <mutex>
#include <string>

namespace isp {

class LastError {
public:
    // Keeps text; returns -1, what a failing call returns.
    std::int32_t set(std::string text) {
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
        return -1;
    }
    std::string get() const {
        std::lock_guard lock(mutex_);
        return text_;
    }
    void clear() { set({}); }

private:
    mutable std::mutex mutex_;
    std::string text_;
};

}  // namespace isp
