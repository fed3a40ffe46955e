// The emulated bootloader's rules, driven report by report.
#include <gtest/gtest.h>

#include <functional>

#include "crc_forge.h"
#include "emulator/app_record.h"
#include "emulator/bootloader.h"
#include "protocol/crc32.h"
#include "protocol/sha256.h"

namespace {

namespace proto = isp::proto;
using proto::Status;

// The flash belongs to the fixture and not to a bootloader, so making a second bootloader over it
// acts as a power cycle: state in memory is lost, flash contents stay. Replies from all
// bootloaders of a test go to one list, and last() reads its end.
class BootloaderTest : public ::testing::Test {
protected:
    // The delays are zero and the sleep function does nothing, so the tests need no real time.
    // identity holds the protocol version and then the board, as the info replies below show.
    emu::Bootloader make(emu::FlashFaults faults = {}, emu::Identity identity = {}) {
        return emu::Bootloader(
            flash, {std::chrono::microseconds(0), std::chrono::microseconds(0), std::chrono::microseconds(0)}, faults,
            [this](const proto::Report &r) { replies.push_back(*proto::decodeReply(r)); },
            [](std::chrono::microseconds) {}, identity);
    }

    // Erase, program and SHA-256 verify of a whole region, as a host of
    // protocol 2 flashes; the last reply's status.
    Status flashVerified(emu::Bootloader &boot, const std::vector<std::uint8_t> &region, proto::HeldVersion version) {
        // Anything but Stay, such as a power cut, ends the sequence, and the status is then that
        // of the last reply before it. A refusal alone does not stop it; the verify at the end
        // then shows the result.
        if (boot.handle(proto::makeErase(1, 0, 246)) != emu::Bootloader::Next::Stay) return last();
        if (program(boot, region) != emu::Bootloader::Next::Stay) return last();
        boot.handle(proto::makeVerifySha(3, 0, 246, isp::sha256(region), version));
        return last();
    }

    proto::DeviceInfo info(emu::Bootloader &boot) {
        boot.handle(proto::makeInfo(7));
        return replies.back().info();
    }

    // Needs at least one earlier reply, as back() on an empty vector is undefined.
    Status last() const { return replies.back().status; }

    // Sends a whole program session for `data` at address 0.
    emu::Bootloader::Next program(emu::Bootloader &boot, const std::vector<std::uint8_t> &data) {
        boot.handle(proto::makeProgram(1, 0, static_cast<std::uint32_t>(data.size())));
        auto next = emu::Bootloader::Next::Stay;
        // Stops early when the bootloader leaves or loses power. The last chunk may be shorter:
        // with a payload of 60, 64 bytes go out as 60 at offset 0 and 4 at offset 60.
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
    // Pages 240 to 249 run past the 246 application pages and are Protected. The next request also
    // starts in protected pages but would end at 260, and gets BadAddress, so the address check
    // takes precedence.
    boot.handle(proto::makeErase(1, 240, 10));
    EXPECT_EQ(last(), Status::Protected);
    boot.handle(proto::makeErase(1, 250, 10));
    EXPECT_EQ(last(), Status::BadAddress);
    // Starts on the last application page, at 15680, and would end at 15808, 64 bytes too far. The
    // 100 bytes below fail for another reason: they are not whole pages of 64.
    boot.handle(proto::makeProgram(1, 15744 - 64, 128));
    EXPECT_EQ(last(), Status::Protected);
    boot.handle(proto::makeProgram(1, 0, 100));
    EXPECT_EQ(last(), Status::BadLength);
    auto boot_pages = emu::FlashMemory::bootloaderImage();
    // The statuses alone would not show a write made before the refusal, so the bootloader's own
    // pages are compared as well.
    auto now = flash.pages(isp::device::kAppPages, emu::FlashMemory::kCodePages);
    EXPECT_TRUE(std::equal(now.begin(), now.end(), boot_pages.begin()));
}

TEST_F(BootloaderTest, ProgrammingOverOldDataOnlyClearsBits) {
    auto boot = make();
    program(boot, std::vector<std::uint8_t>(64, 0xF0));
    program(boot, std::vector<std::uint8_t>(64, 0x3C));
    // Without an erase, programming acts as a bitwise AND: 0xF0 & 0x3C = 0x30.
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
    // 100 pages of 64 bytes are the first 6400 bytes. The verify itself succeeds, but it must not
    // count for the whole region.
    boot.handle(proto::makeVerify(1, 0, 100, isp::crc32(std::span(image).first(6400))));
    EXPECT_EQ(last(), Status::Ok);
    boot.handle(proto::makeStart(1, 2));
    EXPECT_EQ(last(), Status::NotVerified) << "only part of the region verified";

    boot.handle(proto::makeVerify(1, 0, 246, crc));
    EXPECT_EQ(last(), Status::Ok);
    boot.handle(proto::makeStart(1, 2));
    EXPECT_EQ(last(), Status::Ok);
    // Start only gets a reply; it is Go that carries it out. Start with 2 leads to Leave here, and
    // with 1 to Restart in a later test.
    EXPECT_EQ(boot.handle(proto::makeGo(1)), emu::Bootloader::Next::Leave);

    // Erasing a single page is enough to withdraw the verified state.
    boot.handle(proto::makeErase(1, 0, 1));
    boot.handle(proto::makeStart(1, 2));
    EXPECT_EQ(last(), Status::NotVerified) << "erased since the verify";
}

TEST_F(BootloaderTest, PowerCutLeavesHalfAPageAndNoStartableImage) {
    auto boot = make();
    boot.handle(proto::makeErase(1, 0, 246));
    boot.armPowerCut();
    // Zeros stand out from erased bytes, which read 0xFF: the first byte of the page is written
    // and the last is not, so the cut fell inside the page.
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
    // The session expects offset 0 first, so offset 60 is out of order.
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
    // The first four are what a new host may begin with, and they end the old session. Verify and
    // Start are refused as Busy and leave it open.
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
        // Probes whether the old session survived. If so, offset 60 is next in line, and 120 of
        // 128 bytes is still Progress. After the new Program request the session expects offset 0,
        // so the same chunk is out of order there too.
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
    // The flash still holds the image; what the restart drops is the state gathered by programming
    // and verifying.
    EXPECT_FALSE(boot.appValid());
    boot.handle(proto::makeStart(1, 2));
    EXPECT_EQ(last(), Status::NotVerified);
    boot.handle(proto::makeVerify(1, 0, 246, isp::crc32(image)));
    boot.handle(proto::makeStart(1, 2));
    EXPECT_EQ(last(), Status::NotVerified) << "a verify alone, with no program session since the reset";
}

// The leading true marks the version as known, as opposed to a device that holds no record.
constexpr proto::HeldVersion kV1{true, 1, 0, 0}, kV2{true, 2, 0, 0};

// A power cycle: a new bootloader over the same flash reads its record.
TEST_F(BootloaderTest, KeepsTheApplicationItVerifiedAcrossAPowerCycleAndChecksItBeforeStarting) {
    std::vector<std::uint8_t> region(isp::device::kAppSize, 0x5A);
    {
        // The inner scope ends this bootloader before the next one is made, so the facts checked
        // below can only come from flash.
        auto boot = make({}, {2, 7});
        ASSERT_EQ(flashVerified(boot, region, kV1), Status::Ok);
    }
    auto boot = make({}, {2, 7});
    const auto i = info(boot);
    EXPECT_EQ(i.protocolVersion, 2);
    EXPECT_EQ(i.board, 7);
    EXPECT_TRUE(i.appValid);
    EXPECT_EQ(i.held, kV1);
    boot.handle(proto::makeStart(1, 2));
    EXPECT_EQ(last(), Status::Ok);

    // Changes the region but not the record, so Start must hash the region again instead of
    // relying on the record alone.
    ASSERT_TRUE(flash.flipBit(100));  // the flash decays while the power is off
    auto decayed = make();
    decayed.handle(proto::makeStart(1, 2));
    EXPECT_EQ(last(), Status::NotVerified) << "the region no longer hashes as the record says";

    auto erased = make();
    erased.handle(proto::makeErase(1, 10, 1));
    EXPECT_FALSE(info(erased).held.known) << "an erase drops the record first";
    // Yet another bootloader over the same flash: the record is gone from the flash itself, not
    // just from the memory of the one that erased.
    EXPECT_FALSE(make().appValid());
}

TEST_F(BootloaderTest, ShaVerifyTellsApartAnImageWithTheSameCrc) {
    std::vector<std::uint8_t> region(isp::device::kAppSize, 0x5A), forged = region;
    const auto wanted = isp::crc32(region);
    // Changing one byte breaks the CRC, and forgeCrc brings it back to the wanted value. The two
    // asserts make sure the images really differ while their CRCs agree.
    forged[200] ^= 0xFF;
    testsupport::forgeCrc(forged, 0, wanted);
    ASSERT_EQ(isp::crc32(forged), wanted);
    ASSERT_NE(forged, region);

    auto boot = make();
    ASSERT_EQ(flashVerified(boot, region, kV1), Status::Ok);
    // The device holds region throughout; the forged image is never written, only its checksums
    // are sent.
    boot.handle(proto::makeVerify(1, 0, 246, isp::crc32(forged)));
    EXPECT_EQ(last(), Status::Ok) << "a CRC-32 cannot tell them apart";
    boot.handle(proto::makeVerifySha(1, 0, 246, isp::sha256(forged), kV1));
    EXPECT_EQ(last(), Status::VerifyMismatch);
    EXPECT_EQ(replies.back().sha256(), isp::sha256(region)) << "the device says what it holds";
}

// The power goes at each write to the record's pages of a second flash
// (erasing the old record, erasing its slot, writing the new one): the
// record after it is always one the flash holds, or none.
TEST_F(BootloaderTest, APowerCutDuringTheRecordsUpdateLeavesARecordTheFlashHolds) {
    const std::vector<std::uint8_t> first(isp::device::kAppSize, 0x11), second(isp::device::kAppSize, 0x22);
    // Rounds 1 to 3 cut at one of the three writes. Round 4 asks for a write that never comes, so
    // it runs to the end as the control.
    for (unsigned cutAt = 1; cutAt <= 4; ++cutAt) {
        SCOPED_TRACE(cutAt);
        // Clears what the round before left behind, so that every round starts its first flash
        // without a record.
        flash.erasePage(emu::kFirstRecordPage);
        flash.erasePage(emu::kFirstRecordPage + 1);
        {
            auto boot = make();
            ASSERT_EQ(flashVerified(boot, first, kV1), Status::Ok);
        }
        emu::FlashFaults faults;
        // Only the second bootloader gets the fault, so the counted writes are those that replace
        // an existing record.
        faults.recordCutAt = cutAt;
        auto boot = make(faults);
        const Status end = flashVerified(boot, second, kV2);
        auto after = make();
        // Either outcome is allowed after a cut. If a record is found, its hash must match the
        // region and Start must succeed; if none is found, the device must not claim a valid
        // application.
        const auto record = emu::readRecord(flash);
        if (record) {
            EXPECT_EQ(record->record.sha256, emu::hashRegion(flash, record->record.length));
            after.handle(proto::makeStart(1, 2));
            EXPECT_EQ(last(), Status::Ok);
        } else {
            EXPECT_FALSE(info(after).appValid);
        }
        // The last write is beyond the cuts: that flash ends with its record.
        EXPECT_EQ(record.has_value(), cutAt == 4) << static_cast<int>(end);
    }
}

TEST_F(BootloaderTest, AProtocol1BootloaderKeepsNothingAndKnowsOnlyTheCrc) {
    std::vector<std::uint8_t> region(isp::device::kAppSize, 0x5A);
    {
        auto boot = make({}, {1, 7});
        boot.handle(proto::makeErase(1, 0, 246));
        program(boot, region);
        boot.handle(proto::makeVerifySha(3, 0, 246, isp::sha256(region), kV1));
        EXPECT_EQ(last(), Status::VerifyMismatch) << "read as a CRC-32 verify with CRC 0";
        const auto i = info(boot);
        EXPECT_EQ(i.protocolVersion, 1);
        EXPECT_FALSE(i.held.known);
    }
    // Nothing reached the flash either, so a later protocol 2 bootloader would find no record.
    EXPECT_FALSE(emu::readRecord(flash));
}

// A record kept by protocol 2 must go before any erase or program, whatever
// protocol the bootloader speaks at the time: otherwise, back in protocol 2,
// it would name a version for an image it does not describe.
TEST_F(BootloaderTest, EveryProtocolDropsTheRecordBeforeItErasesOrPrograms) {
    const std::vector<std::uint8_t> region(isp::device::kAppSize, 0x5A);
    const struct {
        const char *step;
        std::function<void(emu::Bootloader &)> touch;
    } cases[] = {
        {"erase", [](emu::Bootloader &b) { b.handle(proto::makeErase(1, 10, 1)); }},
        {"program", [](emu::Bootloader &b) { b.handle(proto::makeProgram(1, 0, isp::device::kPageSize)); }},
    };
    for (const auto &c : cases) {
        // Gives four rounds, two requests in two protocols. Each first flashes with protocol 2, so
        // that there is a record to drop.
        for (std::uint8_t protocol : {1, 2}) {
            SCOPED_TRACE(std::string(c.step) + " in protocol " + std::to_string(protocol));
            {
                auto boot = make({}, {2, 7});
                ASSERT_EQ(flashVerified(boot, region, kV2), Status::Ok);
            }
            // Without this the check below would also pass when no record had ever been written.
            ASSERT_TRUE(emu::readRecord(flash));
            {
                auto boot = make({}, {protocol, 7});
                c.touch(boot);
                EXPECT_EQ(last(), Status::Ok);
            }
            // The program case has only opened its session and sent no data, so the record must go
            // when the session opens and not at the first write.
            EXPECT_FALSE(emu::readRecord(flash)) << "the record outlived the " << c.step;
            auto back = make({}, {2, 7});
            EXPECT_FALSE(info(back).held.known);
        }
    }
}

}  // namespace
