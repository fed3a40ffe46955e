#pragma once
// The thread a long operation runs in, and the progress it reports: 0..99
// while it runs, then 100 on success or -1 on failure. Over a link that
// keeps to its thread, the operation runs in start() itself instead.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

#include "ispdll/src/client.h"

namespace isp {

class Worker {
public:
    using Operation = std::function<bool(Client &, const Client::Progress &)>;

    ~Worker() { join(); }

    bool running() const { return running_; }
    // Runs op on client; done(ok) is called in the worker before the
    // progress shows the end. inPlace: op runs here, before start returns,
    // and follow (if set) is told each progress it reports.
    void start(Client &client, Operation op, std::function<void(bool ok)> done, bool inPlace = false,
               const std::function<void(std::int32_t)> &follow = {});
    void join();

    std::int32_t progress() const { return progress_; }
    // The progress once it differs from last, or after timeoutMs.
    std::int32_t waitProgress(std::int32_t last, std::int32_t timeoutMs);
    void setProgress(std::int32_t value);

private:
    std::thread thread_;
    std::atomic<bool> running_{false};
    std::atomic<std::int32_t> progress_{-1};
    std::mutex progressMutex_;  // with progressChanged_, for waitProgress
    std::condition_variable progressChanged_;
};

}  // namespace isp
