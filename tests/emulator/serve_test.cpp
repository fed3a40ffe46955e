// The serve loop over a link that, like a USB endpoint, takes one report at
// a time: a reply waits for the link instead of being lost, and a restart
// of the bootloader re-enumerates only once its Go reply went out, or after
// a bound when the host never reads it. The bus link never holds a reply
// back, so its tests cannot show this.
#include <gtest/gtest.h>

#include <thread>

#include "emulator/serve.h"

namespace {

namespace proto = isp::proto;

class OneAtATimeLink : public emu::Link {
public:
    OneAtATimeLink(const emu::Options &o, std::vector<proto::Report> requests, bool hostReadsGo)
        : Link(o), requests_(std::move(requests)), hostReadsGo_(hostReadsGo) {}

    bool plug() override { return true; }
    void unplug() override {}
    bool restart() override {
        log.push_back(writing_ && hostReadsGo_ ? "restart, the Go reply unread" : "restart");
        writing_ = false;  // a new enumeration starts with an empty endpoint
        return true;
    }
    bool plugApplication(std::uint16_t) override { return true; }
    Event await(const Wait &w, proto::Report &r) override {
        const bool taken = lastSent_ != 0x87 || hostReadsGo_;
        if (w.sending && writing_ && taken) {
            writing_ = false;
            return Event::None;
        }
        if (w.reading && next_ < requests_.size()) {
            r = requests_[next_++];
            return Event::Report;
        }
        if (!w.until) {
            ADD_FAILURE() << "the loop waits for ever";
            return Event::Failed;
        }
        std::this_thread::sleep_until(*w.until);  // as ppoll's timeout
        return Event::None;
    }
    bool canSend() const override { return !writing_; }
    void send(const proto::Report &r) override {
        EXPECT_FALSE(writing_) << "a report written over one not yet taken";
        writing_ = true;
        lastSent_ = r[0];
        char text[8];
        std::snprintf(text, sizeof text, "%02x", r[0]);
        log.push_back(text);
    }
    std::string holder() const override { return "the test"; }

    std::vector<std::string> log;

private:
    std::vector<proto::Report> requests_;
    std::size_t next_ = 0;
    bool hostReadsGo_;
    bool writing_ = false;
    std::uint8_t lastSent_ = 0;
};

TEST(Serve, ARestartWaitsForItsGoReplyToGoOutOrForTheBound) {
    for (bool hostReadsGo : {true, false}) {
        emu::Options options;
        options.fast = true;
        options.vanishAt = 5;  // ends the loop
        OneAtATimeLink link(
            options,
            {proto::makeInfo(1), proto::makeStart(2, 1), proto::makeGo(3), proto::makeInfo(4), proto::makeInfo(5)},
            hostReadsGo);
        emu::FlashMemory flash;
        EXPECT_EQ(emu::serve(link, flash, options), emu::Served::Gone);
        const std::vector<std::string> expected = {"81", "86", "87", "restart", "81"};
        EXPECT_EQ(link.log, expected) << (hostReadsGo ? "the host reads the Go reply" : "it never does");
    }
}

}  // namespace
