#pragma once
// A failure as the C API reports it: its kind (an ISP_ERR_* value) and the
// sentence naming the step. The library keeps two, the caller's and the
// worker's, so that neither thread overwrites the other's (library.h).
#include <cstdint>
#include <mutex>
#include <string>

#include "ispdll.h"

namespace isp {

struct Failure {
    std::int32_t code = ISP_ERR_NONE;
    std::string text;
};

class LastError {
public:
    // Keeps the failure; returns -1, what a failing call returns.
    std::int32_t set(std::int32_t code, std::string text) {
        std::lock_guard lock(mutex_);
        failure_ = {code, std::move(text)};
        return -1;
    }
    Failure get() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    void clear() { set(ISP_ERR_NONE, {}); }

private:
    mutable std::mutex mutex_;
    Failure failure_;
};

// The stable name of a kind ("in-use"), "unknown" for a value that is none.
const char *errorName(std::int32_t code);

}  // namespace isp
