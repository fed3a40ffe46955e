#include "ispdll/src/worker.h"

#include <algorithm>
#include <chrono>

namespace isp {

void Worker::start(Client &client, Operation op, std::function<void(bool ok)> done, bool inPlace,
                   const std::function<void(std::int32_t)> &follow) {
    join();
    setProgress(0);
    running_ = true;
    auto run = [this, &client, op = std::move(op), done = std::move(done), follow](bool told) {
        bool ok = op(client, [this, &follow, told](unsigned finished, unsigned total) {
            const auto percent = static_cast<std::int32_t>(std::min<unsigned>(99, finished * 100 / total));
            setProgress(percent);
            if (told && follow) follow(percent);
        });
        done(ok);
        running_ = false;
        setProgress(ok ? 100 : -1);
    };
    if (inPlace) run(true);
    else thread_ = std::thread(std::move(run), false);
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
