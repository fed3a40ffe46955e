// The emulated bootloader's rules, driven report by report.
#include <gtest/gtest.h>

#include "emulator/bootloader.h"
#include "protocol/crc32.h"

namespace {

namespace proto = isp::proto;
using proto::Status;

class BootloaderTest : public ::testing::Test {
protected:
    emu::Bootloader make(emu::FlashFaults faults = {}) {
        return emu::Bootloader(
            flash, {std::chrono::microseconds(0), std::chrono::microseconds(0), std::chrono::microseconds(0)}, faults,
            [this](const proto::Report &r) { replies.push_back(*proto::decodeReply(r)); },
            [](std::chrono::microseconds) {});
    }

    Status last() const { return replies.back().status; }

    // Sends a whole program session for `data` at address 0.
    emu::Bootloader::Next program(emu::Bootloader &boot, const std::vector<std::uint8_t> &data) {
        boot.handle(proto::makeProgram(1, 0, static_cast<std::uint32_t>(data.size())));
        auto next = emu::Bootloader::Next::Stay;
        for (std::size_t off = 0; off < data.size() && next == emu::Bootloader::Next::Stay;
             off += proto::kDataPayload) {
            auto n = std::min<std::size_t>(proto::kDataPayload, data.size() - off);
            next = boot.handle(proto::makeData(2, static_cast<std::uint16_t>(off), std::span(data).subspan(off, n)));
        }
        return next;
    }

    emu::FlashMemory flash;
    std::vector<proto::Reply> replies;
};

TEST_F(BootloaderTest, RefusesEveryRangeThatReachesItsOwnPages) {
    auto boot = make();
    boot.handle(proto::makeErase(1, 240, 10));
    EXPECT_EQ(last(), Status::Protected);
    boot.handle(proto::makeErase(1, 250, 10));
    EXPECT_EQ(last(), Status::BadAddress);
    boot.handle(proto::makeProgram(1, 15744 - 64, 128));
    EXPECT_EQ(last(), Status::Protected);
    boot.handle(proto::makeProgram(1, 0, 100));
    EXPECT_EQ(last(), Status::BadLength);
    auto boot_pages = emu::FlashMemory::bootloaderImage();
    auto now = flash.pages(isp::device::kAppPages, emu::FlashMemory::kCodePages);
    EXPECT_TRUE(std::equal(now.begin(), now.end(), boot_pages.begin()));
}

TEST_F(BootloaderTest, ProgrammingOverOldDataOnlyClearsBits) {
    auto boot = make();
    program(boot, std::vector<std::uint8_t>(64, 0xF0));
    program(boot, std::vector<std::uint8_t>(64, 0x3C));
    EXPECT_EQ(flash.pages(0, 1)[0], 0x30);
}

TEST_F(BootloaderTest, StartsOnlyAFullyProgrammedAndVerifiedApplication) {
    auto boot = make();
    std::vector<std::uint8_t> image(isp::device::kAppSize, 0x5A);
    const auto crc = isp::crc32(image);

    boot.handle(proto::makeStart(1, 2));
    EXPECT_EQ(last(), Status::NotVerified) << "blank device";

    boot.handle(proto::makeErase(1, 0, 246));
    program(boot, image);
    boot.handle(proto::makeVerify(1, 0, 100, isp::crc32(std::span(image).first(6400))));
    EXPECT_EQ(last(), Status::Ok);
    boot.handle(proto::makeStart(1, 2));
    EXPECT_EQ(last(), Status::NotVerified) << "only part of the region verified";

    boot.handle(proto::makeVerify(1, 0, 246, crc));
    EXPECT_EQ(last(), Status::Ok);
    boot.handle(proto::makeStart(1, 2));
    EXPECT_EQ(last(), Status::Ok);
    EXPECT_EQ(boot.handle(proto::makeGo(1)), emu::Bootloader::Next::Leave);

    boot.handle(proto::makeErase(1, 0, 1));
    boot.handle(proto::makeStart(1, 2));
    EXPECT_EQ(last(), Status::NotVerified) << "erased since the verify";
}

TEST_F(BootloaderTest, PowerCutLeavesHalfAPageAndNoStartableImage) {
    auto boot = make();
    boot.handle(proto::makeErase(1, 0, 246));
    boot.armPowerCut();
    std::vector<std::uint8_t> image(isp::device::kAppSize, 0x00);
    EXPECT_EQ(program(boot, image), emu::Bootloader::Next::PowerCut);
    auto page = flash.pages(0, 1);
    EXPECT_EQ(page[0], 0x00);
    EXPECT_EQ(page[63], 0xFF);
    EXPECT_FALSE(boot.appValid());
}

TEST_F(BootloaderTest, DataOutOfOrderEndsTheSession) {
    auto boot = make();
    boot.handle(proto::makeProgram(1, 0, 128));
    std::vector<std::uint8_t> chunk(60, 0);
    boot.handle(proto::makeData(2, 60, chunk));
    EXPECT_EQ(replies.back().command, proto::Command::Data);
    EXPECT_EQ(last(), Status::BadSequence);
    boot.handle(proto::makeErase(3, 0, 1));
    EXPECT_EQ(last(), Status::Ok) << "no session left to block other commands";
}

// A host that died or gave up mid-program never sends Abort: what its next
// host sends first must not be refused because of the session left open.
TEST_F(BootloaderTest, AnAbandonedProgramSessionEndsAtTheNextHostsRequest) {
    struct Case {
        proto::Report request;
        Status status;
    };
    const Case cases[] = {
        {proto::makeInfo(9), Status::Ok},
        {proto::makeErase(9, 0, 1), Status::Ok},
        {proto::makeProgram(9, 0, 64), Status::Ok},
        {proto::makeAbort(9), Status::Ok},
        {proto::makeVerify(9, 0, 1, 0), Status::Busy},
        {proto::makeStart(9, 1), Status::Busy},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(static_cast<int>(c.request[0]));
        auto boot = make();
        boot.handle(proto::makeProgram(1, 0, 128));
        boot.handle(proto::makeData(2, 0, std::vector<std::uint8_t>(60, 0)));
        boot.handle(c.request);
        EXPECT_EQ(last(), c.status);
        boot.handle(proto::makeData(3, 60, std::vector<std::uint8_t>(60, 0)));
        EXPECT_EQ(last(), c.status == Status::Busy ? Status::Progress : Status::BadSequence)
            << "the old session goes on only after a request it refused";
    }
}

TEST_F(BootloaderTest, RestartingTheBootloaderForgetsTheVerifiedApplication) {
    auto boot = make();
    std::vector<std::uint8_t> image(isp::device::kAppSize, 0x5A);
    boot.handle(proto::makeErase(1, 0, 246));
    program(boot, image);
    boot.handle(proto::makeVerify(1, 0, 246, isp::crc32(image)));
    ASSERT_TRUE(boot.appValid());
    boot.handle(proto::makeStart(1, 1));
    EXPECT_EQ(boot.handle(proto::makeGo(1)), emu::Bootloader::Next::Restart);
    EXPECT_FALSE(boot.appValid());
    boot.handle(proto::makeStart(1, 2));
    EXPECT_EQ(last(), Status::NotVerified);
    boot.handle(proto::makeVerify(1, 0, 246, isp::crc32(image)));
    boot.handle(proto::makeStart(1, 2));
    EXPECT_EQ(last(), Status::NotVerified) << "a verify alone, with no program session since the reset";
}

}  // namespace
