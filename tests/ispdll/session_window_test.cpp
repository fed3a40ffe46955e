// How far the protocol client runs ahead of the controller while it
// programs: its own window of pages, or as many reports as its link says it
// keeps under way when that is more (a link of long latency). A link that
// stands for a controller which acknowledges pages only when the host waits
// for a reply shows how many bytes of data went out unacknowledged.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <vector>

#include "ispdll/src/client.h"
#include "protocol/device.h"

namespace {

using isp::Io;
namespace proto = isp::proto;
namespace device = isp::device;

class AckingLink final : public isp::Transport {
public:
    AckingLink(unsigned inFlight, std::size_t length) : inFlight_(inFlight), length_(length) {}
    Io send(const proto::Report &report, int) override {
        const auto command = static_cast<proto::Command>(report[0]);
        if (command == proto::Command::Program) {
            seq_ = report[1];
            replies_.push_back(proto::makeReply(proto::Command::Program, seq_, proto::Status::Ok));
        } else if (command == proto::Command::Data) {
            received_ += std::min<std::size_t>(proto::kDataPayload, length_ - received_);
            mostAhead_ = std::max(mostAhead_, received_ - acked_);
        }
        return Io::Ok;
    }
    // The controller catches up with what came while the host waits.
    Io receive(proto::Report &report, int) override {
        if (replies_.empty() && seq_) {
            const auto pages = static_cast<std::uint16_t>(received_ / device::kPageSize);
            const auto total = static_cast<std::uint16_t>(length_ / device::kPageSize);
            replies_.push_back(proto::makeProgressReply(proto::Command::Program, seq_,
                                                        received_ == length_ ? proto::Status::Ok
                                                                             : proto::Status::Progress,
                                                        pages, total));
            acked_ = pages * device::kPageSize;
        }
        if (replies_.empty()) return Io::Timeout;
        report = replies_.front();
        replies_.pop_front();
        return Io::Ok;
    }
    std::string where() const override { return "acking link"; }
    bool emulated() const override { return true; }
    unsigned reportsInFlight() const override { return inFlight_; }

    std::size_t mostAhead() const { return mostAhead_; }

private:
    unsigned inFlight_;
    std::size_t length_, received_ = 0, acked_ = 0, mostAhead_ = 0;
    std::uint8_t seq_ = 0;
    std::deque<proto::Report> replies_;
};

TEST(SessionWindow, DataRunsAheadByTheWindowOrByWhatTheLinkKeepsUnderWay) {
    // The host sends while less than the window is unacknowledged, so it
    // runs ahead by the window and at most one report more.
    const struct {
        unsigned linkInFlight;
        std::size_t window;  // bytes
    } cases[] = {{0, 8 * 64}, {8, 8 * 64}, {32, 32 * 60}, {64, 64 * 60}};
    const std::vector<std::uint8_t> image(device::kAppSize, 0x5A);
    for (const auto &c : cases) {
        SCOPED_TRACE("the link keeps " + std::to_string(c.linkInFlight) + " under way");
        auto link = std::make_unique<AckingLink>(c.linkInFlight, image.size());
        const AckingLink &seen = *link;
        isp::Client session(std::move(link));
        ASSERT_TRUE(session.program(0, image, {})) << session.error();
        EXPECT_GE(seen.mostAhead(), c.window);
        EXPECT_LT(seen.mostAhead(), c.window + proto::kDataPayload);
    }
}

}  // namespace
