/*
 * Runs a long operation in a thread and publishes its progress to callers that wait for it.
 * start() first joins the previous thread. setProgress() stores each value under the mutex and
 * wakes waitProgress().
 */
#include "ispdll/src/worker.h"

#include <algorithm>
#include <chrono>

namespace isp {

void Worker::start(Session &session, Operation op, std::function<void(bool ok)> done) {
    join();
    setProgress(0);
    running_ = true;
    // session is captured by reference, so it must outlive the thread.
    thread_ = std::thread([this, &session, op = std::move(op), done = std::move(done)] {
        bool ok = op(session, [this](unsigned finished, unsigned total) {
            // Stops at 99, so 100 appears only after done(ok) has returned.
            setProgress(static_cast<std::int32_t>(std::min<unsigned>(99, finished * 100 / total)));
        });
        done(ok);
        running_ = false;
        setProgress(ok ? 100 : -1);
    });
}

void Worker::join() {
    if (thread_.joinable()) thread_.join();
}

std::int32_t Worker::waitProgress(std::int32_t last, std::int32_t timeoutMs) {
    std::unique_lock lock(progressMutex_);
    progressChanged_.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                              [&] { return progress_ != last; });
    return progress_;
}

void Worker::setProgress(std::int32_t value) {
    {
        std::lock_guard lock(progressMutex_);
        progress_ = value;
    }
    progressChanged_.notify_all();
}

}  // namespace isp
