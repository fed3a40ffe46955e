#pragma once
// Device time: at most one report per 1 ms frame in each direction, and a
// flash that is busy for a while after each page erase or write. Replies
// wait until the flash work before them is done; meanwhile the device goes
// on receiving, as a controller with a double-buffered endpoint does.
//
// The figures (emu::Timing): a 3 ms page erase and a 1 ms page write, as
// the controller's flash takes; and 2 ms to hash a 64-byte page with
// SHA-256, about 31 KiB/s, what an 8-bit MCU at 16 MHz does with a compact
// C implementation (some 500 cycles a byte). A SHA-256 verify of the whole
// region (246 pages) is thus busy for about half a second, and the start of
// an application kept from before a reset hashes it again as long.
#include <algorithm>
#include <chrono>
#include <deque>
#include <optional>

#include "protocol/protocol.h"

namespace emu {

using Clock = std::chrono::steady_clock;

class Timeline {
public:
    explicit Timeline(std::chrono::microseconds frame) : frame_(frame) {}

    bool canReceive(Clock::time_point now) const { return nextIn_ <= now; }
    void received(Clock::time_point now) { nextIn_ = nextSlot(nextIn_, now); }
    void busy(std::chrono::microseconds work) { flashFree_ = std::max(Clock::now(), flashFree_) + work; }
    void queue(const isp::proto::Report &r) { out_.push_back({r, std::max(Clock::now(), flashFree_)}); }

    // The reply that may go out now, if any.
    std::optional<isp::proto::Report> due(Clock::time_point now) {
        if (out_.empty() || out_.front().due > now || nextOut_ > now) return std::nullopt;
        auto r = out_.front().report;
        out_.pop_front();
        nextOut_ = nextSlot(nextOut_, now);
        return r;
    }
    bool pending() const { return !out_.empty(); }
    // When something next becomes possible: a reply due (unless `replies` is
    // false: the link cannot take one yet), or (if `waitingForFrame`) the next
    // input frame. nullopt: nothing until input arrives.
    std::optional<Clock::time_point> nextEvent(bool waitingForFrame, bool replies = true) const {
        std::optional<Clock::time_point> at;
        if (replies && !out_.empty()) at = std::max(out_.front().due, nextOut_);
        if (waitingForFrame && (!at || nextIn_ < *at)) at = nextIn_;
        return at;
    }
    void drop() { out_.clear(); }

private:
    // The frame after the one just used. Frames keep the bus's beat: a
    // report taken a little after its slot (a late wake-up) still used it.
    Clock::time_point nextSlot(Clock::time_point slot, Clock::time_point now) const {
        return now - slot < frame_ ? slot + frame_ : now + frame_;
    }

    struct Outgoing {
        isp::proto::Report report;
        Clock::time_point due;
    };
    std::chrono::microseconds frame_;
    Clock::time_point nextIn_{}, nextOut_{}, flashFree_{};
    std::deque<Outgoing> out_;
};

}  // namespace emu
