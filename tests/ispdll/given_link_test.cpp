// A session over a link a program brings (isp::openSessionOver): the flash
// of isp_session_flash over it, with a link that keeps to its thread, and
// the serial a link cannot tell, against a real emulator process.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "emulator_process.h"
#include "ispdll/src/session.h"
#include "ispdll/src/transport.h"

namespace {

// The emulator's link as a program would bring it: with or without its
// serial, keeping to its thread or not, counting what is sent over it.
class BroughtLink final : public isp::Transport {
public:
    BroughtLink(std::unique_ptr<isp::Transport> link, bool tellsSerial, bool keepsToItsThread)
        : link_(std::move(link)), tellsSerial_(tellsSerial), keeps_(keepsToItsThread) {}
    isp::Io send(const isp::proto::Report &report, int timeoutMs) override {
        ++*sent_;
        return link_->send(report, timeoutMs);
    }
    isp::Io receive(isp::proto::Report &report, int timeoutMs) override { return link_->receive(report, timeoutMs); }
    std::string where() const override { return "brought link"; }
    std::string serial() const override { return tellsSerial_ ? link_->serial() : ""; }
    bool emulated() const override { return true; }
    bool keepsToItsThread() const override { return keeps_; }

    std::shared_ptr<std::atomic<int>> sent() const { return sent_; }

private:
    std::unique_ptr<isp::Transport> link_;
    const bool tellsSerial_, keeps_;
    std::shared_ptr<std::atomic<int>> sent_ = std::make_shared<std::atomic<int>>(0);
};

// What a flash told, and on which thread.
struct Told {
    std::thread::id caller = std::this_thread::get_id();
    bool elsewhere = false;
    std::vector<std::pair<int, int>> progress;  // stage, percent
};

isp_flash_callbacks telling(Told &told) {
    isp_flash_callbacks cb{};
    cb.user = &told;
    cb.progress = [](void *user, int32_t stage, int32_t percent) {
        auto &t = *static_cast<Told *>(user);
        if (std::this_thread::get_id() != t.caller) t.elsewhere = true;
        t.progress.emplace_back(stage, percent);
    };
    return cb;
}

class GivenLink : public ::testing::Test {
protected:
    void SetUp() override { plug(); }

    // A controller in its bootloader, in place of the one before.
    void plug() {
        emulator_.reset();
        emulator_ = testsupport::EmulatorProcess::fast(bus_.file("flash.bin"));
        ASSERT_TRUE(emulator_->plugged());
        isp::Notes notes;
        const auto plugged = isp::virtualControllers(&notes);
        ASSERT_EQ(plugged.size(), 1u) << notes.text();
        controller_ = plugged.front();
    }

    std::unique_ptr<BroughtLink> bring(bool tellsSerial, bool keepsToItsThread) {
        isp::Notes notes;
        auto link = isp::openVirtualController(controller_.socket, &notes);
        EXPECT_TRUE(link) << notes.text();
        return std::make_unique<BroughtLink>(std::move(link), tellsSerial, keepsToItsThread);
    }

    testsupport::PrivateBus bus_;
    std::unique_ptr<testsupport::EmulatorProcess> emulator_;
    isp::VirtualController controller_;
};

TEST_F(GivenLink, FlashesOverItWhereverItsOperationsRun) {
    for (const bool keeps : {false, true}) {
        SCOPED_TRACE(keeps ? "a link that keeps to its thread" : "a link any thread drives");
        if (keeps) plug();  // the first flash started its application
        isp::Session session(isp::Names::Session, isp::givenLink(bring(true, keeps)));
        ASSERT_EQ(session.loadFile(CORVANE_DEMO_MTP, nullptr), 0) << session.lastError().text;
        Told told;
        const isp_flash_callbacks cb = telling(told);
        isp_flash_outcome outcome{};
        ASSERT_EQ(session.flash("brought link", controller_.serial.c_str(), nullptr, &cb, &outcome), 0)
            << outcome.reason;
        EXPECT_FALSE(told.elsewhere) << "every callback on the caller's thread";
        // Each stage the device works through from 0 to 100, never back.
        for (const int stage : {ISP_STAGE_ERASE, ISP_STAGE_PROGRAM, ISP_STAGE_VERIFY}) {
            std::vector<int> seen;
            for (const auto &[s, p] : told.progress)
                if (s == stage) seen.push_back(p);
            ASSERT_FALSE(seen.empty()) << stage;
            EXPECT_EQ(seen.front(), 0);
            EXPECT_EQ(seen.back(), 100);
            EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
            if (keeps && stage == ISP_STAGE_PROGRAM) {
                EXPECT_GT(seen.size(), 2u) << "progress told as it went";
            }
        }
        // The flash started the application and let go of the link for good.
        EXPECT_EQ(session.connectTo("brought link", nullptr), -1);
        EXPECT_EQ(session.lastError().code, ISP_ERR_NO_DEVICE) << session.lastError().text;
    }
}

TEST_F(GivenLink, ASerialTheLinkCannotTellIsRefusedBeforeAnythingIsSent) {
    const struct {
        const char *serial;
        int32_t result, kind;
    } cases[] = {{"SOME-SERIAL", -1, ISP_ERR_WRONG_SERIAL}, {nullptr, 0, ISP_ERR_NONE}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.serial ? c.serial : "no serial chosen");
        auto link = bring(false, false);
        const auto sent = link->sent();
        isp::Session session(isp::Names::Session, isp::givenLink(std::move(link)));
        EXPECT_EQ(session.connectTo("brought link", c.serial), c.result);
        EXPECT_EQ(session.lastError().code, c.kind) << session.lastError().text;
        if (c.result != 0) {
            EXPECT_EQ(*sent, 0) << "nothing was sent";
        }
        session.disconnect();
    }
}

}  // namespace
