// The library's public calls against a real emulator process.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "device_flash.h"
#include "emulator_process.h"
#include "ispdll.h"
#include "protocol/mtp_file.h"
#include "injected_faults.h"
#include "progress.h"
#include "protocol/protocol.h"
#include "vbus/vbus.h"

namespace {

using testsupport::EmulatorProcess;
using Bytes = std::vector<unsigned char>;

// Every distinct progress of the operation under way, the last being 100
// or -1.
std::vector<int> follow() { return testsupport::followProgress(isp_wait_progress, std::chrono::seconds(60)).seen; }

// Blocks until the operation under way has ended and gives its outcome alone. Call it only after a
// start call returned 0, since a refused call begins nothing to follow.
int finish() { return follow().back(); }

// The library keeps its connection, image, last error and allowance between calls without a
// handle, so tests in one process share them. Resetting before and after each test keeps one from
// leaning on another, and each test has its own bus and flash file.
class Library : public ::testing::Test {
protected:
    void SetUp() override { isp_reset(); }
    // Runs after the test body's locals are gone, so an emulator held in the body has already been
    // destroyed by now.
    void TearDown() override { isp_reset(); }

    // Each call uses the fixture's flash file, so a second emulator in the same test finds what
    // the first one left there. The caller must keep the returned pointer for as long as the
    // device should stay plugged.
    std::unique_ptr<EmulatorProcess> plug(std::vector<std::string> extra = {}) {
        auto emulator = EmulatorProcess::fast(flashFile, std::move(extra));
        EXPECT_TRUE(emulator->plugged());
        return emulator;
    }

    int loadDemo() { return LoadFile(CORVANE_DEMO_MTP, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr); }

    // Runs erase, program and verify; returns the first stage that failed
    // ("" when all passed).
    std::string flashStages() {
        // A stage can fail in two ways: the call is refused at once, or it starts and its progress
        // ends in -1. Both give the same name. The || skips finish() after a refusal, and no later
        // stage starts after a failed one.
        if (EraseByPage(0, ISP_APP_PAGES, 0) != 0 || finish() != 100) return "erase";
        if (PartialProgram(0, ISP_APP_SIZE) != 0 || finish() != 100) return "program";
        if (VerifyByPage(0, ISP_APP_PAGES, 0) != 0 || finish() != 100) return "verify";
        return "";
    }

    // Reads the flash file and not the device through the library, so a wrong verify in the
    // library cannot hide a wrong flash.
    Bytes deviceRegion() { return testsupport::applicationRegion(flashFile); }
    bool bootloaderIntact() { return testsupport::bootloaderIntact(flashFile); }

    testsupport::PrivateBus bus;
    // Must stay below bus: members are initialised in the order of declaration, and this path
    // comes from bus.
    std::string flashFile = bus.file("flash.bin");
};

TEST_F(Library, FlashesVerifiesAndStartsTheDemoImage) {
    auto emulator = plug();
    int32_t out[6] = {0};
    ASSERT_EQ(LoadFile(CORVANE_DEMO_MTP, &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]), 0) << isp_last_error();
    EXPECT_EQ(out[0], 3000);  // image size
    EXPECT_EQ(out[1], 0);     // first address
    EXPECT_EQ(out[2], 2999);  // last address
    // The region is 246 pages of 64 bytes, 15744 in all. An image of 3000 bytes fills 46 pages and
    // part of another, so 47.
    EXPECT_EQ(out[4], 47);    // pages
    EXPECT_EQ(out[5], 1);     // format version
    struct isp_image_info held;
    ASSERT_EQ(isp_get_image_info(&held), 0);
    // The held image must report the same six values as LoadFile gave, compared in the order of
    // its output parameters.
    EXPECT_EQ(std::vector<int32_t>({held.image_size, held.first_address, held.last_address, held.crc32, held.page_count,
                                    held.format_version}),
              std::vector<int32_t>(out, out + 6));
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    struct isp_device_info info;
    ASSERT_EQ(isp_get_device_info(&info), 0);
    EXPECT_EQ(info.emulated, 1);
    EXPECT_EQ(info.app_pages, 246);

    // The + turns each lambda into a plain function pointer. Without it the three would have
    // different types and could not share one list.
    for (auto start :
         {+[] { return EraseByPage(0, ISP_APP_PAGES, 0); }, +[] { return PartialProgram(0, ISP_APP_SIZE); },
          +[] { return VerifyByPage(0, ISP_APP_PAGES, 0); }}) {
        ASSERT_EQ(start(), 0) << isp_last_error();
        auto seen = follow();
        ASSERT_EQ(seen.back(), 100) << isp_last_error();
        EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end())) << "progress went backwards";
        // 100 may come only as the last value, so a caller can take it as the end of the
        // operation. Writing i + 1 on the left avoids subtracting from an unsigned size.
        for (std::size_t i = 0; i + 1 < seen.size(); ++i) EXPECT_LT(seen[i], 100);
    }
    // Choosing the start target has to come before the switch; SwitchToUserProgram() is refused on
    // its own, as the next test shows.
    ASSERT_EQ(ExecuteProgramFrom(ISP_START_APPLICATION), 0) << isp_last_error();
    ASSERT_EQ(SwitchToUserProgram(), 0) << isp_last_error();
    EXPECT_TRUE(emulator->awaitExit()) << "the device should leave its bootloader";

    EXPECT_EQ(deviceRegion(), testsupport::demoRegion());
    EXPECT_TRUE(bootloaderIntact());
}

TEST_F(Library, RefusesAtOnceWhatCannotStart) {
    // The refusals are met in the order in which their causes are lifted: no connection, no
    // controller, no image, and then, with all three in place, bad arguments.
    EXPECT_EQ(EraseByPage(0, ISP_APP_PAGES, 0), -1);
    EXPECT_NE(std::string(isp_last_error()).find("not connected"), std::string::npos);
    EXPECT_EQ(GetTransProgress(), -1) << "no operation ever ran";
    EXPECT_EQ(ConnectToBootloader(), -1) << "nothing is plugged";
    EXPECT_NE(std::string(isp_last_error()).find("ConnectToBootloader"), std::string::npos);

    auto emulator = plug();
    ASSERT_EQ(ConnectToBootloader(), 0);
    EXPECT_EQ(PartialProgram(0, ISP_APP_SIZE), -1) << "no image loaded";
    EXPECT_EQ(VerifyByPage(0, ISP_APP_PAGES, 0), -1) << "no image loaded";
    ASSERT_EQ(loadDemo(), 0);
    // Each range goes just past what is allowed. Pages 240 to 249 cross the last application page,
    // 245; 247 pages are one too many; and a full-size program starting at 64 ends 64 bytes beyond
    // the region.
    const std::pair<const char *, int32_t (*)()> refused[] = {
        {"erase into the bootloader", [] { return EraseByPage(240, 10, 0); }},
        {"erase with flags", [] { return EraseByPage(0, ISP_APP_PAGES, 1); }},
        {"erase of no pages", [] { return EraseByPage(0, 0, 0); }},
        {"negative page", [] { return EraseByPage(-1, 2, 0); }},
        {"program past the region", [] { return PartialProgram(64, ISP_APP_SIZE); }},
        {"program misaligned", [] { return PartialProgram(0, 100); }},
        {"verify past the region", [] { return VerifyByPage(0, 247, 0); }},
        {"unknown start target", [] { return ExecuteProgramFrom(7); }},
        {"switch before execute", [] { return SwitchToUserProgram(); }},
    };
    for (const auto &[what, call] : refused) EXPECT_EQ(call(), -1) << what;
    // The target is valid, a controller is connected and an image is loaded, so the missing verify
    // is the only reason left to refuse.
    EXPECT_EQ(ExecuteProgramFrom(ISP_START_APPLICATION), -1) << "nothing verified yet";
    EXPECT_NE(std::string(isp_last_error()).find("not verified"), std::string::npos) << isp_last_error();
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_REFUSED) << "the kind the 1.x calls always gave";
    EXPECT_TRUE(bootloaderIntact());
}

// The checks before a flash, through the C API alone: what each side says,
// the refusal of every call that would touch the flash, and the allowance.
TEST_F(Library, ChecksBoardAndVersionBeforeTheFlashIsTouched) {
    isp_firmware_info f{};
    // After the reset there is neither a connection nor an image, so each side fails with its own
    // kind. The value 3 names neither side and is a bad argument.
    EXPECT_EQ(isp_get_firmware_info(ISP_FIRMWARE_HELD, &f), -1);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_NOT_CONNECTED);
    EXPECT_EQ(isp_get_firmware_info(ISP_FIRMWARE_FILE, &f), -1);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_NO_IMAGE);
    EXPECT_EQ(isp_get_firmware_info(3, &f), -1);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_BAD_ARGUMENT);

    auto emulator = plug({"--board", "2", "--app-version", "1.2.0"});
    // A copy of the whole flash file from before any refused call, to show later that not one byte
    // changed.
    const Bytes before = testsupport::readFile(flashFile);
    const auto image = std::get<isp::mtp::Image>(isp::mtp::load(CORVANE_DEMO_MTP)).data;
    // The file carries the board number the emulator was given and version 1.1.0 against its
    // 1.2.0, so only the version stands in the way.
    const auto older = isp::mtp::build2(image, 0, {1, 1, 0}, 2);
    testsupport::writeFile(bus.file("older.mtp"), Bytes(older.begin(), older.end()));
    ASSERT_EQ(LoadFile(bus.file("older.mtp").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();

    ASSERT_EQ(isp_get_firmware_info(ISP_FIRMWARE_HELD, &f), 0);
    EXPECT_EQ(f.says, 1);
    EXPECT_EQ(f.board, 2);
    EXPECT_EQ(f.version_known, 1);
    // Packs the three parts into one number so that a single comparison covers them: 1.2.0 becomes
    // 1 * 10000 + 2 * 100 + 0 = 10200.
    EXPECT_EQ(f.major * 10000 + f.minor * 100 + f.patch, 10200);
    ASSERT_EQ(isp_get_firmware_info(ISP_FIRMWARE_FILE, &f), 0);
    EXPECT_EQ(f.major * 10000 + f.minor * 100 + f.patch, 10100);

    EXPECT_EQ(isp_check_firmware(), -1);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_OLDER_FIRMWARE);
    // Erase and program apply the check themselves, so a caller that ignores the answer of
    // isp_check_firmware() still cannot touch the flash.
    EXPECT_EQ(EraseByPage(0, ISP_APP_PAGES, 0), -1);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_OLDER_FIRMWARE) << isp_last_error();
    EXPECT_NE(std::string(isp_last_error()).find("nothing was erased"), std::string::npos) << isp_last_error();
    EXPECT_EQ(PartialProgram(0, ISP_APP_SIZE), -1);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_OLDER_FIRMWARE);
    EXPECT_EQ(testsupport::readFile(flashFile), before);

    // With the allowance the same file and the same connection go through every stage and start;
    // nothing has to be loaded again.
    EXPECT_EQ(isp_allow_older(1), 0);
    EXPECT_EQ(isp_check_firmware(), 0) << isp_last_error();
    EXPECT_EQ(flashStages(), "");
    ASSERT_EQ(ExecuteProgramFrom(ISP_START_APPLICATION), 0) << isp_last_error();
    EXPECT_EQ(SwitchToUserProgram(), 0);
    EXPECT_TRUE(emulator->awaitExit());

    // isp_reset() takes the allowance back, as after load.
    auto again = plug({"--board", "2"});
    isp_reset();
    // This emulator was given no version, so the 1.1.0 it holds comes from the flash above. An
    // allowance that outlived the reset would let 1.0.0 through.
    const auto oldest = isp::mtp::build2(image, 0, {1, 0, 0}, 2);
    testsupport::writeFile(bus.file("v100.mtp"), Bytes(oldest.begin(), oldest.end()));
    ASSERT_EQ(LoadFile(bus.file("v100.mtp").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    EXPECT_EQ(isp_check_firmware(), -1);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_OLDER_FIRMWARE) << "1.0.0 over the 1.1.0 just flashed";
}

// The window keeps its connection across flashes: after 2.0.0 was flashed
// and verified, what the controller holds is 2.0.0, not the 1.0.0 the
// connect found, and 1.5.0 is a downgrade.
TEST_F(Library, ASecondFlashOnOneConnectionIsCheckedAgainstWhatTheFirstLeft) {
    auto emulator = plug({"--app-version", "1.0.0"});
    const auto image = std::get<isp::mtp::Image>(isp::mtp::load(CORVANE_DEMO_MTP)).data;
    // Builds a file of the demo image with the given version, names it after that version and
    // loads it. The image bytes are the same each time, so only the version can make a difference
    // to the check.
    auto load = [&](isp::mtp::FirmwareVersion version) {
        const auto file = isp::mtp::build2(image, 0, version);
        const std::string path = bus.file(isp::mtp::versionText(version) + ".mtp");
        testsupport::writeFile(path, Bytes(file.begin(), file.end()));
        return LoadFile(path.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
    };
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    ASSERT_EQ(load({2, 0, 0}), 0) << isp_last_error();
    ASSERT_EQ(flashStages(), "") << isp_last_error();
    isp_firmware_info held{};
    // There is no new connect between the flash and this call, so the answer has to come from what
    // the verify left and not from the first handshake.
    ASSERT_EQ(isp_get_firmware_info(ISP_FIRMWARE_HELD, &held), 0);
    EXPECT_EQ(held.major * 10000 + held.minor * 100 + held.patch, 20000) << "what the verify left";

    // 1.5.0 lies between the two: newer than the 1.0.0 found on connecting, older than the 2.0.0
    // now held. A check against the old value would let it pass.
    ASSERT_EQ(load({1, 5, 0}), 0) << isp_last_error();
    const Bytes flashed = testsupport::readFile(flashFile);
    EXPECT_EQ(isp_check_firmware(), -1);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_OLDER_FIRMWARE) << isp_last_error();
    EXPECT_EQ(EraseByPage(0, ISP_APP_PAGES, 0), -1);
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_OLDER_FIRMWARE) << isp_last_error();
    EXPECT_NE(std::string(isp_last_error()).find("older than the 2.0.0"), std::string::npos) << isp_last_error();
    EXPECT_EQ(testsupport::readFile(flashFile), flashed);
    isp_allow_older(1);
    EXPECT_EQ(isp_check_firmware(), 0) << isp_last_error();
}

TEST_F(Library, RefusesASecondOperationWhileOneRuns) {
    auto emulator = plug({"--fault", "stall@2"});  // the erase is never answered
    ASSERT_EQ(ConnectToBootloader(), 0);
    ASSERT_EQ(EraseByPage(0, ISP_APP_PAGES, 0), 0);
    // The arguments are valid and the same as before, so only the running erase can be the cause
    // of the refusal.
    EXPECT_EQ(EraseByPage(0, ISP_APP_PAGES, 0), -1);
    EXPECT_NE(std::string(isp_last_error()).find("still running"), std::string::npos);
    // The first erase still comes to its own end, here a failure because no answer arrives. The
    // refused call did not take its place.
    EXPECT_EQ(finish(), -1);
}

// Library already derives from ::testing::Test, so the parameter comes in through
// WithParamInterface. TestWithParam would bring in a second Test base.
class LibraryFault : public Library, public ::testing::WithParamInterface<testsupport::InjectedFault> {};

TEST_P(LibraryFault, EndsTheOperationWithMinusOneNeverOneHundred) {
    auto emulator = plug({"--fault", GetParam().spec});
    ASSERT_EQ(loadDemo(), 0);
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    const char *stages[] = {"erase", "program", "verify"};
    // The stage's enum value is the index here, so this array must keep the enum's order.
    // Comparing names also checks that the stages before the faulty one passed.
    EXPECT_EQ(flashStages(), stages[static_cast<int>(GetParam().stage)]);
    EXPECT_NE(std::string(isp_last_error()).find(GetParam().reason), std::string::npos) << isp_last_error();
    EXPECT_EQ(GetTransProgress(), -1);
    EXPECT_EQ(ExecuteProgramFrom(ISP_START_APPLICATION), -1) << "a failed flash must never start";
    DisConnectBootloader();
    // The emulator is ended before its flash file is read, so the file is looked at in its final
    // state.
    emulator.reset();
    EXPECT_TRUE(bootloaderIntact());
}

INSTANTIATE_TEST_SUITE_P(Table, LibraryFault, ::testing::ValuesIn(testsupport::faultsFailingAStage()),
                         [](const auto &info) { return std::string(info.param.name); });

TEST_F(Library, AHalfWrittenImageIsNeverStartedAndTheNextFlashRecovers) {
    ASSERT_EQ(loadDemo(), 0);
    {
        // The inner scope destroys this emulator before the next is plugged on the same flash
        // file. Its fault ends the process in the middle of the program stage.
        auto emulator = plug({"--fault", "cut@40"});
        ASSERT_EQ(ConnectToBootloader(), 0);
        ASSERT_EQ(flashStages(), "program");
        EXPECT_TRUE(emulator->awaitExit());
    }
    auto replugged = plug();
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    // The call returns 0 because it only starts the verify. That the flash is half written shows
    // first in the progress, which ends in -1.
    EXPECT_EQ(VerifyByPage(0, ISP_APP_PAGES, 0), 0);
    EXPECT_EQ(finish(), -1) << "the half-written flash must not verify";
    EXPECT_EQ(ExecuteProgramFrom(ISP_START_APPLICATION), -1);
    // The failed verify leaves the connection usable: a full flash follows on it without
    // connecting again.
    EXPECT_EQ(flashStages(), "");
    EXPECT_EQ(ExecuteProgramFrom(ISP_START_APPLICATION), 0) << isp_last_error();
}

TEST_F(Library, ARejectedFileKeepsTheImageAcceptedBefore) {
    auto emulator = plug();
    ASSERT_EQ(loadDemo(), 0);
    auto bad = testsupport::readFile(CORVANE_DEMO_MTP);
    // Flips one byte of the file. The expected reason is the image CRC, so the file must get
    // through the checks that come before that one.
    bad[100] ^= 0xFF;
    testsupport::writeFile(bus.file("bad.mtp"), bad);
    // Six distinct values that no successful load of the demo would leave, so a write to the first
    // one on failure shows.
    int32_t out[6] = {11, 12, 13, 14, 15, 16};
    EXPECT_EQ(LoadFile(bus.file("bad.mtp").c_str(), &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]), -1);
    EXPECT_NE(std::string(isp_last_error()).find("image CRC mismatch"), std::string::npos) << isp_last_error();
    EXPECT_EQ(out[0], 11) << "nothing written on failure";
    struct isp_image_info held;
    ASSERT_EQ(isp_get_image_info(&held), 0);
    EXPECT_EQ(held.image_size, 3000) << "the accepted image is still held";

    ASSERT_EQ(ConnectToBootloader(), 0);
    // Flashing without another load proves that the image bytes are still held too, not just the
    // numbers that describe them.
    EXPECT_EQ(flashStages(), "");
    EXPECT_EQ(deviceRegion(), testsupport::demoRegion());
}

TEST_F(Library, VerifyComparesTheDeviceWithTheLoadedImage) {
    auto emulator = plug();
    ASSERT_EQ(loadDemo(), 0);
    ASSERT_EQ(ConnectToBootloader(), 0);
    ASSERT_EQ(flashStages(), "");
    // A valid image of a single page, 64 bytes of 0x42, which differs from the demo image the
    // device now holds.
    Bytes other(64, 0x42);
    auto file = isp::mtp::build(other, 0);
    testsupport::writeFile(bus.file("other.mtp"), Bytes(file.begin(), file.end()));
    ASSERT_EQ(LoadFile(bus.file("other.mtp").c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    // Loading another file changes only what the library holds. The device still has the demo, so
    // the verify starts and then ends in a mismatch.
    ASSERT_EQ(VerifyByPage(0, ISP_APP_PAGES, 0), 0);
    EXPECT_EQ(finish(), -1);
    EXPECT_NE(std::string(isp_last_error()).find("verify mismatch"), std::string::npos);
}

TEST_F(Library, DisconnectDuringAnOperationEndsItPromptly) {
    auto emulator = plug({"--fault", "stall@2"});
    ASSERT_EQ(ConnectToBootloader(), 0);
    ASSERT_EQ(EraseByPage(0, ISP_APP_PAGES, 0), 0);
    // The stalled erase would otherwise run until the library gives up on the device.
    // Disconnecting succeeds even though the operation it ends has failed.
    EXPECT_EQ(DisConnectBootloader(), 0);
    EXPECT_EQ(GetTransProgress(), -1);
}

// The connection a program other than this library's would hold.
int holdController() {
    // Takes the first device on the bus and returns its descriptor, which the caller must close,
    // or -1 with a failure recorded. The directory is used without a check, so the bus must exist
    // already.
    auto dir = vbus::directory(nullptr);
    auto devices = vbus::list(*dir);
    std::string error;
    int fd = devices.empty() ? -1 : vbus::connectDevice(*dir, devices.front(), &error);
    EXPECT_GE(fd, 0) << error;
    return fd;
}

// Queues up like any host, but blocking, until the device takes this
// connection and greets it: every connection queued before it has then been
// dealt with. Lets go again at once. False when the bound passed first.
bool awaitTurnInQueue(int boundMs) {
    auto dir = vbus::directory(nullptr);
    auto devices = vbus::list(*dir);
    if (devices.empty()) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string path = vbus::socketPath(*dir, devices.front().name);
    // snprintf ends the path with a NUL and never writes past sun_path, whose size is fixed and
    // small.
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
    const int fd = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
    // Splits milliseconds into seconds and microseconds: 5000 becomes 5 s and 0, 1500 would become
    // 1 s and 500000.
    const timeval bound{boundMs / 1000, (boundMs % 1000) * 1000};
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound);  // bounds a connect waiting for room
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    char greeting[32];
    // Connecting alone proves little, since the kernel completes it while the device has yet to
    // accept. Only received bytes count as a greeting: recv gives 0 when the other side has closed
    // and -1 when the time is up.
    const bool greeted = ::connect(fd, reinterpret_cast<sockaddr *>(&addr), sizeof addr) == 0 &&
                         ::recv(fd, greeting, sizeof greeting, 0) > 0;
    ::close(fd);
    return greeted;
}

TEST_F(Library, AProgramSessionItsHostAbandonedDoesNotBlockTheNextFlash) {
    auto emulator = plug();
    ASSERT_EQ(loadDemo(), 0);
    {
        // A host that dies mid-program: the session is opened, a page written, no Abort.
        int held = holdController();
        const Bytes zeros(60, 0x00);
        // Sends the requests and returns the status of the reply they bring.
        auto exchange = [&](std::initializer_list<isp::proto::Report> requests) {
            // All requests of one call go out before the single recv, so a call must hold just as
            // many requests as bring one reply.
            for (const auto &report : requests) EXPECT_EQ(::send(held, report.data(), report.size(), 0), 64);
            isp::proto::Report reply{};
            EXPECT_EQ(::recv(held, reply.data(), reply.size(), 0), 64);
            return static_cast<isp::proto::Status>(reply[2]);
        };
        ASSERT_EQ(exchange({isp::proto::makeProgram(1, 0, ISP_APP_SIZE)}), isp::proto::Status::Ok);
        // One data report carries 60 bytes, short of a 64-byte page. The second starts at offset
        // 60 and takes the total to 120, past the first page, and the two together bring one
        // Progress.
        ASSERT_EQ(exchange({isp::proto::makeData(2, 0, zeros), isp::proto::makeData(3, 60, zeros)}),
                  isp::proto::Status::Progress);
        ::close(held);
    }
    // The abandoned session announced the whole region and sent only 120 bytes. The new host must
    // be able to erase and program from the start regardless.
    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    EXPECT_EQ(flashStages(), "") << isp_last_error();
    EXPECT_EQ(ExecuteProgramFrom(ISP_START_APPLICATION), 0) << isp_last_error();
}

TEST_F(Library, AfterAFailedProgramTheSameConnectionFlashes) {
    auto emulator = plug({"--fault", "pause@40"});  // stops answering long enough for the host to give up
    ASSERT_EQ(loadDemo(), 0);
    ASSERT_EQ(ConnectToBootloader(), 0);
    EXPECT_EQ(flashStages(), "program");
    EXPECT_NE(std::string(isp_last_error()).find("stopped answering"), std::string::npos) << isp_last_error();
    // Waits until the emulator says that it answers again. A retry before that would meet the same
    // pause and fail for the old reason.
    ASSERT_TRUE(emulator->awaitLine("resumed"));
    // No connect in between: the failed program must leave the connection, the image and the
    // device ready for a full flash.
    EXPECT_EQ(flashStages(), "") << isp_last_error();
    EXPECT_EQ(deviceRegion(), testsupport::demoRegion());
}

TEST_F(Library, ConnectRefusesAHeldOrStuckControllerWithinTheBound) {
    constexpr auto kBound = std::chrono::seconds(3);  // the header's "a few seconds"
    auto emulator = plug();
    // Expects one refusal within the bound and returns its message as a copy, because the next
    // failing call replaces the text.
    auto connectOnce = [&] {
        const auto t0 = std::chrono::steady_clock::now();
        EXPECT_EQ(ConnectToBootloader(), -1);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, kBound);
        return std::string(isp_last_error());
    };

    int held = holdController();
    // The holding socket was opened by this test process, so the holder the library names must be
    // our own pid.
    const std::string holder = "in use by another program (pid " + std::to_string(::getpid()) + ")";
    // Repeated because a refused try must not change the next one: each has to name the holder
    // again and not call the device silent.
    for (int i = 0; i < 3; ++i) {
        std::string why = connectOnce();
        EXPECT_NE(why.find(".sock: " + holder), std::string::npos) << why;
        EXPECT_EQ(why.find("stopped answering"), std::string::npos) << why;
    }
    ::close(held);

    emulator->signal(SIGSTOP);  // takes no connections at all: more than its listen queue holds
    // Only the socket's name is required in the message, so the reason may differ from one try to
    // the next while connections pile up.
    for (int i = 0; i < 5; ++i) EXPECT_NE(connectOnce().find(".sock: "), std::string::npos);
    emulator->signal(SIGCONT);
    // Once it has gone through the connections queued meanwhile, it is ours.
    ASSERT_TRUE(awaitTurnInQueue(5000));
    // The turn taken above was let go again, so nothing is left in front of this connect.
    EXPECT_EQ(ConnectToBootloader(), 0) << isp_last_error();
}

// The flash file stops taking writes (sealed) before the stage named.
TEST_F(Library, AFlashFileThatTakesNoWritesFailsTheOperation) {
    for (const std::string stage : {"erase", "program"}) {
        SCOPED_TRACE(stage);
        // Clears the connection, image and error of the previous round, as SetUp() runs only once
        // for both.
        isp_reset();
        // A file in memory, because seals can be added only to a file created to allow them.
        const int file = ::memfd_create("flash", MFD_ALLOW_SEALING | MFD_CLOEXEC);
        ASSERT_GE(file, 0);
        // Gives the emulator, a separate process, a path to this open file. It holds only while
        // the descriptor stays open here.
        const std::string path = "/proc/" + std::to_string(::getpid()) + "/fd/" + std::to_string(file);
        auto emulator = std::make_unique<EmulatorProcess>(std::vector<std::string>{"--fast", "--flash", path});
        ASSERT_TRUE(emulator->plugged());
        ASSERT_EQ(loadDemo(), 0);
        ASSERT_EQ(ConnectToBootloader(), 0);
        // The program round needs an erase that succeeds first, so its seal comes after that and
        // the erase round's comes before.
        if (stage == "program") {
            ASSERT_EQ(EraseByPage(0, ISP_APP_PAGES, 0), 0);
            ASSERT_EQ(finish(), 100);
        }
        // From here on each write to the file fails. The kernel refuses this seal while a writable
        // shared mapping of the file exists, hence the assertion.
        ASSERT_EQ(::fcntl(file, F_ADD_SEALS, F_SEAL_WRITE), 0);
        // Both calls return 0, as the flash error is known only once the device has tried to
        // write. The progress then ends in -1.
        ASSERT_EQ(stage == "erase" ? EraseByPage(0, ISP_APP_PAGES, 0) : PartialProgram(0, ISP_APP_SIZE), 0);
        EXPECT_EQ(finish(), -1);
        EXPECT_NE(std::string(isp_last_error()).find("flash error at page 0"), std::string::npos) << isp_last_error();
        EXPECT_EQ(ExecuteProgramFrom(ISP_START_APPLICATION), -1);
        EXPECT_NE(testsupport::applicationRegion(path), testsupport::demoRegion());
        DisConnectBootloader();
        emulator.reset();
        ::close(file);
    }
}

// Several controllers: listed and tried in one documented order (numbers
// by value, so emu-999 before emu-1000), and any one can be picked.
TEST_F(Library, ListsAndConnectsAmongSeveralInOneOrder) {
    // The one expected last is started first, so the order of arrival cannot give the right list
    // by chance. Plain text order would fail too, since it puts emu-1000 before emu-999.
    auto later = std::make_unique<EmulatorProcess>(
        std::vector<std::string>{"--fast", "--name", "emu-1000", "--serial", "B", "--flash", bus.file("b.bin")});
    auto earlier = std::make_unique<EmulatorProcess>(
        std::vector<std::string>{"--fast", "--name", "emu-999", "--serial", "A", "--flash", bus.file("a.bin")});
    ASSERT_TRUE(later->plugged() && earlier->plugged());

    EXPECT_EQ(isp_list_devices(nullptr, 0), 2) << "the count alone";
    struct isp_device_entry one[1];
    // The return value counts what is attached, not what was written: 2 here, with one entry
    // filled. A caller with too little room can tell from that.
    EXPECT_EQ(isp_list_devices(one, 1), 2) << "more attached than room given";
    EXPECT_STREQ(one[0].serial, "A");
    struct isp_device_entry entries[4];
    ASSERT_EQ(isp_list_devices(entries, 4), 2);
    EXPECT_TRUE(std::string(entries[0].where).ends_with("/emu-999.sock")) << entries[0].where;
    EXPECT_TRUE(std::string(entries[1].where).ends_with("/emu-1000.sock")) << entries[1].where;
    EXPECT_EQ(entries[1].bootloader_version, 1);
    EXPECT_EQ(entries[1].emulated, 1);
    EXPECT_STREQ(entries[1].problem, "");

    ASSERT_EQ(ConnectToBootloader(), 0) << isp_last_error();
    struct isp_device_info info;
    ASSERT_EQ(isp_get_device_info(&info), 0);
    EXPECT_STREQ(info.where, entries[0].where) << "the first in the list";
    EXPECT_STREQ(info.serial, "A");
    ASSERT_EQ(isp_list_devices(entries, 4), 2) << "listing while connected";
    EXPECT_STREQ(entries[0].problem, "") << "its own connection is no problem";

    // Picks the other controller while the first is still connected; no disconnect is needed in
    // between.
    ASSERT_EQ(isp_connect_device(entries[1].where), 0) << isp_last_error();
    ASSERT_EQ(isp_get_device_info(&info), 0);
    EXPECT_STREQ(info.serial, "B");
    EXPECT_EQ(isp_connect_device("/nowhere.sock"), -1);
    EXPECT_STREQ(isp_last_error(), "isp_connect_device: no controller at /nowhere.sock");

    // A time of 0 still looks once, so a controller that is already there is found.
    EXPECT_EQ(isp_wait_device("B", 0), 0) << "already there";
    EXPECT_EQ(isp_wait_device("C", 50), -1);
    EXPECT_STREQ(isp_last_error(), "isp_wait_device: C did not appear within 50 ms");

    // A change against what the caller knows: the two, unasked (one is held here).
    struct isp_device_entry now[4];
    ASSERT_EQ(isp_wait_device_change(nullptr, 0, now, 4, 0), 2) << "nothing known: a change at once";
    EXPECT_STREQ(now[0].where, entries[0].where);
    EXPECT_STREQ(now[1].serial, "B");
    // The version is -1 here, while isp_list_devices() gave 1 for the same controller: this call
    // does not ask the device, so a held one is no problem either.
    EXPECT_EQ(now[1].bootloader_version, -1);
    EXPECT_STREQ(now[1].problem, "");
    // The same array is both what is known and where the answer would go. With no change the call
    // ends in -1 at its timeout, which sets it apart from a count.
    EXPECT_EQ(isp_wait_device_change(now, 2, now, 4, 50), -1) << "the same two";
    EXPECT_STREQ(isp_last_error(), "isp_wait_device_change: no controller came or went within 50 ms");
    // One known against two attached is a change. The answer is again the full count, though there
    // is room for one.
    EXPECT_EQ(isp_wait_device_change(now, 1, now, 1, 0), 2) << "one more than known; more than room";
    // The path stays the same and only the serial differs, as when another controller has taken
    // the place of the first.
    std::strcpy(now[0].serial, "OTHER");
    EXPECT_EQ(isp_wait_device_change(now, 1, nullptr, 0, 0), 2) << "a serial that differs is another controller";
    // A null array with a count above zero is refused on either side, for the known entries and
    // for the room.
    EXPECT_EQ(isp_wait_device_change(nullptr, 1, now, 4, 0), -1);
    EXPECT_EQ(isp_wait_device_change(now, 2, nullptr, 4, 0), -1);
}

// A controller whose process is killed leaves its description behind, let
// go: a wait for a change sees it go then, not at its timeout, and sees one
// plugged again under the same name and serial come.
TEST_F(Library, AWaitForAChangeSeesAKilledControllerGoAndComeBack) {
    auto killed = plug({"--name", "emu-k", "--serial", "K"});
    isp_device_entry known[2]{};
    ASSERT_EQ(isp_list_devices(known, 2), 1) << isp_last_error();
    // Set up before the thread and the wait begin, so that the wait's own look at the bus is there
    // to be noticed.
    testsupport::BusLooks looks(bus);
    // The kill comes from a second thread because this one blocks in the wait. If no look is seen
    // nothing is killed, and the expected 0 does not come.
    std::thread killer([&] {
        if (looks.await()) killed->signal(SIGKILL);  // once the wait has looked
    });
    isp_device_entry now[2]{};
    const int32_t left = isp_wait_device_change(known, 1, now, 2, 30000);
    killer.join();
    // 0 means that the bus changed and is now empty. Running into the 30 seconds would give -1.
    EXPECT_EQ(left, 0) << isp_last_error();

    auto again = plug({"--name", "emu-k", "--serial", "K"});
    // Nothing is passed as known, so the replugged controller alone makes the change and is
    // returned at once or when it appears.
    ASSERT_EQ(isp_wait_device_change(nullptr, 0, now, 2, 30000), 1) << isp_last_error();
    EXPECT_STREQ(now[0].where, known[0].where);
    EXPECT_STREQ(now[0].serial, "K");
}

// The caller's entries are read within their fields: an entry with no NUL
// anywhere, the last bytes before a page it may not read, is compared as
// it stands.
TEST_F(Library, AWaitForAChangeReadsTheCallersEntriesWithinTheirFields) {
    const long page = ::sysconf(_SC_PAGESIZE);
    void *pages = ::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(pages, MAP_FAILED);
    // The second page allows no access, so reading a single byte past the entry ends the process
    // instead of going unnoticed.
    ASSERT_EQ(::mprotect(static_cast<char *>(pages) + page, page, PROT_NONE), 0);
    // Places the entry so that its last byte is the last of the readable page: it starts its own
    // size before the page boundary.
    auto *entry = reinterpret_cast<isp_device_entry *>(static_cast<char *>(pages) + page - sizeof(isp_device_entry));
    // Fills every field without a NUL, so code that looks for the end of a string would run on
    // into the forbidden page.
    std::memset(static_cast<void *>(entry), 'x', sizeof *entry);
    EXPECT_EQ(isp_wait_device_change(entry, 1, nullptr, 0, 0), 0) << "nothing attached: the one known has gone";
    ::munmap(pages, 2 * page);
}

// A serial longer than the entry's field: the field holds its first 63
// bytes, isp_device_serial() the whole, sized as snprintf() sizes; a bus
// entry that is no device is named by isp_last_notes(), never listed.
TEST_F(Library, GivesASerialWholeAndNamesWhatTheBusPassedOver) {
    const std::string serial = std::string(120, 'L') + "-END";
    auto emulator = plug({"--name", "emu-1", "--serial", serial});
    const std::string dir = bus.root() + "/corvane/bus";
    // A FIFO under a device's file name. Opening one for reading can block until a writer comes,
    // so a look at the bus must not wait on it.
    ASSERT_EQ(::mkfifo((dir + "/fifo.dev").c_str(), 0600), 0);

    isp_device_entry e{};
    ASSERT_EQ(isp_list_devices(&e, 1), 1) << isp_last_error();
    // The serial is 124 bytes long and the field has room for 63 and a NUL, so the entry shows
    // only L's and loses the end.
    EXPECT_EQ(std::string(e.serial), serial.substr(0, sizeof e.serial - 1));
    EXPECT_EQ(std::string(isp_last_notes()), "virtual bus: passed over " + dir + "/fifo.dev: a FIFO, not a file\n");

    char whole[256], small[8];
    // With no buffer and size 0 the call only measures: 120 + 4 = 124, without the NUL. A caller
    // needs one byte more than that.
    EXPECT_EQ(isp_device_serial(e.where, nullptr, 0), static_cast<int32_t>(serial.size()));
    EXPECT_EQ(isp_device_serial(e.where, small, sizeof small), static_cast<int32_t>(serial.size()));
    // Eight bytes hold seven characters and the NUL. The return value is still 124, which tells
    // the caller that the text was cut.
    EXPECT_STREQ(small, "LLLLLLL");
    EXPECT_EQ(isp_device_serial(e.where, whole, sizeof whole), static_cast<int32_t>(serial.size()));
    EXPECT_EQ(std::string(whole), serial);

    // No buffer is accepted only together with size 0; a size of 8 without one is an error.
    EXPECT_EQ(isp_device_serial(e.where, nullptr, 8), -1);
    EXPECT_STREQ(isp_last_error(), "isp_device_serial: no room given");
    EXPECT_EQ(isp_device_serial("/nowhere", whole, sizeof whole), -1);
    EXPECT_STREQ(isp_last_error(), "isp_device_serial: no controller at /nowhere");

    ::unlink((dir + "/fifo.dev").c_str());
    // With the FIFO gone, the new look must replace the earlier notes and not add to them.
    ASSERT_EQ(isp_list_devices(&e, 1), 1);
    EXPECT_STREQ(isp_last_notes(), "") << "each look says what it passed over";
}

}  // namespace
