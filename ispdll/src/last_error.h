#pragma once
// A failure as the C API reports it: its kind (an ISP_ERR_* value), the call
// that failed and the reason. The text for people ("EraseByPage: reason")
// is put together only when it is asked for. A session keeps two, the
// caller's and the worker's, so that neither thread overwrites the other's
// (session.h).
#include <cstdint>
#include <mutex>
#include <string>

#include "ispdll.h"
#include "ispdll/src/calls.h"

namespace isp {

struct Failure {
    std::int32_t code = ISP_ERR_NONE;
    std::string text;  // the reason, naming its subject
    Call call = Call::None;
    // "CALL: reason" in these names; the reason alone for Call::None.
    std::string sentence(Names names) const;
};

class LastError {
public:
    // Keeps the failure; returns -1, what a failing call returns.
    std::int32_t set(std::int32_t code, Call call, std::string text) {
        std::lock_guard lock(mutex_);
        failure_ = {code, std::move(text), call};
        return -1;
    }
    std::int32_t set(Failure failure) {
        std::lock_guard lock(mutex_);
        failure_ = std::move(failure);
        return -1;
    }
    Failure get() const {
        std::lock_guard lock(mutex_);
        return failure_;
    }
    void clear() { set(Failure{}); }

private:
    mutable std::mutex mutex_;
    Failure failure_;
};

// The stable name of a kind ("in-use"), "unknown" for a value that is none.
const char *errorName(std::int32_t code);

}  // namespace isp
