// Sessions of the library: several at once, a controller taken by the
// serial it was chosen by, an image loaded from memory or a descriptor.
#include <gtest/gtest.h>

#include <cstring>
#include <fcntl.h>
#include <memory>
#include <ostream>
#include <sstream>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include "device_flash.h"
#include "emulator_process.h"
#include "ispdll.h"
#include "protocol/mtp_file.h"
#include "protocol/sha256.h"
#include "tool_process.h"
#include "vbus/vbus.h"

namespace {

using testsupport::Bytes;
using testsupport::EmulatorProcess;

// The deleter runs when a SessionPtr leaves scope, so a session is closed even when a failed
// ASSERT returns from the test early. unique_ptr does not call it for a null pointer.
struct SessionCloser {
    void operator()(isp_session *s) const { isp_session_close(s); }
};
using SessionPtr = std::unique_ptr<isp_session, SessionCloser>;

// EXPECT is used because the ASSERT macros can return only from void functions. If the open fails,
// the failure is recorded and the caller still gets an empty pointer.
SessionPtr openSession() {
    SessionPtr s(isp_session_open());
    EXPECT_TRUE(s);
    return s;
}

bool has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

// The where of the emulator plugged under name.
std::string whereOf(const std::string &name) { return vbus::socketPath(*vbus::existingDirectory(nullptr), name); }

// An emulator plugged under name with serial, its flash in the bus folder.
std::unique_ptr<EmulatorProcess> plugAs(const testsupport::PrivateBus &bus, const std::string &name,
                                        const std::string &serial, std::vector<std::string> extra = {}) {
    // The flash file takes its name from the controller's, so a test that plugs "emu-a" finds the
    // flash contents in bus.file("emu-a.bin"). Options in extra follow the fixed ones on the
    // command line.
    std::vector<std::string> args = {"--fast", "--name", name, "--serial", serial, "--flash", bus.file(name + ".bin")};
    args.insert(args.end(), extra.begin(), extra.end());
    auto emulator = std::make_unique<EmulatorProcess>(args);
    // A failed plug is recorded but does not stop the test here, since this function has to return
    // a value; the emulator is handed over either way.
    EXPECT_TRUE(emulator->plugged());
    return emulator;
}

// What two_sessions said of one controller.
struct Line {
    // The members stand in the order parse reads them from a line: five words, then the error,
    // which may hold spaces and so has to come last.
    std::string where, stage;
    int progress = 0;
    std::string kind;
    int worst = 0;
    std::string error;
};

// A line whose first word is "default" carries the default session's kind and adds no Line, so the
// result counts controllers only. Without such a line *defaultKind keeps what the caller put in
// it; the test passes an empty string, which then fails its comparison with "none".
std::vector<Line> parse(const std::string &out, std::string *defaultKind) {
    std::vector<Line> lines;
    std::istringstream in(out);
    std::string text;
    while (std::getline(in, text)) {
        std::istringstream fields(text);
        Line l;
        fields >> l.where;
        if (l.where == "default") {
            fields >> *defaultKind;
            continue;
        }
        fields >> l.stage >> l.progress >> l.kind >> l.worst;
        // std::ws drops the space after the last number and getline takes the rest, spaces
        // included. When nothing is left, as for a controller without an error, getline extracts
        // nothing and error stays the empty string it was built as.
        std::getline(fields >> std::ws, l.error);
        lines.push_back(l);
    }
    return lines;
}

// PrintTo is found by googletest through the argument's type and makes reports show the fault's
// text, where the default for such a struct would be a dump of its bytes.
struct InjectedFailure {
    const char *fault;  // the emulator's --fault for the second controller
    const char *stage;  // where its flash fails
    const char *kind;
    friend void PrintTo(const InjectedFailure &f, std::ostream *os) { *os << f.fault; }
};

class TwoSessions : public ::testing::TestWithParam<InjectedFailure> {};

// A plain C program built against the header alone flashes two controllers
// at once from two threads; the failure injected into one shows in its own
// session only, never in the other's error, kind or progress, nor in the
// default session.
TEST_P(TwoSessions, AFailureInOneIsNeverSeenInTheOther) {
    // Declared before the emulators, so it is destroyed after them: their flash files are in its
    // folder.
    testsupport::PrivateBus bus;
    auto clean = plugAs(bus, "emu-a", "AAA");
    auto faulty = plugAs(bus, "emu-b", "BBB", {"--fault", GetParam().fault});
    const auto r = testsupport::runTool(CORVANE_TWO_SESSIONS,
                                        {CORVANE_DEMO_MTP, whereOf("emu-a"), "AAA", whereOf("emu-b"), "BBB"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::string defaultKind;
    const auto lines = parse(r.out, &defaultKind);
    // Exactly one line per controller, in the order of the arguments; the indexing below relies on
    // both, with emu-a at 0 and emu-b at 1.
    ASSERT_EQ(lines.size(), 2u) << r.out;
    const Line &a = lines[0], &b = lines[1];
    EXPECT_EQ(a.stage, "flashed") << r.out;
    EXPECT_EQ(a.progress, 100);
    EXPECT_EQ(a.worst, 0) << "no -1 ever in the clean session's progress";
    EXPECT_EQ(a.kind, "none");
    EXPECT_EQ(a.error, "");
    EXPECT_EQ(b.stage, GetParam().stage) << r.out;
    // The failed session ends at -1, which is the value that must not turn up in the worst of the
    // other one.
    EXPECT_EQ(b.progress, -1);
    EXPECT_EQ(b.kind, GetParam().kind) << b.error;
    // The error has to name the call that failed, which follows from the stage. With
    // "erase-fail@17" the stage is "erase" and isp_session_erase_by_page is expected; "vanish@60"
    // and "stall@60" fail in "program", so isp_session_partial_program is.
    EXPECT_TRUE(has(b.error, std::string("isp_session_") + (b.stage == "erase" ? "erase_by_page" : "partial_program")))
        << b.error;
    EXPECT_EQ(defaultKind, "none");
    // The kind and progress are what the program said; this reads the flash file itself to show
    // that emu-a holds the whole demo image despite the failure beside it. The failed controller's
    // contents are not compared.
    EXPECT_EQ(testsupport::applicationRegion(bus.file("emu-a.bin")), testsupport::demoRegion());
}

// Each fault pairs with a different kind, so the three runs cover an operation refused, a
// controller gone and one that stops answering.
INSTANTIATE_TEST_SUITE_P(Faults, TwoSessions,
                         ::testing::Values(InjectedFailure{"erase-fail@17", "erase", "refused"},
                                           InjectedFailure{"vanish@60", "program", "gone"},
                                           InjectedFailure{"stall@60", "program", "timeout"}),
                         [](const auto &info) {
                             // Names of googletest parameters may hold only letters, digits and
                             // underscores, and must be unique in the suite: "erase-fail@17"
                             // becomes "erase_fail_17". A new fault must still differ from the
                             // others after this replacement.
                             std::string name = info.param.fault;
                             for (auto &c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// A controller chosen by its serial and found replaced at its place by
// another is refused before anything is sent to it: the failure names both
// serials and the place, and its flash is as it was.
TEST(Sessions, AnotherControllerAtTheChosenPlaceIsRefusedUntouched) {
    testsupport::PrivateBus bus;
    auto other = plugAs(bus, "emu-1", "BBB");
    // Taken before the first connect, so the comparison after the refused calls covers everything
    // the session did to the controller.
    const Bytes before = testsupport::readFile(bus.file("emu-1.bin"));
    auto s = openSession();
    ASSERT_EQ(isp_session_load_file(s.get(), CORVANE_DEMO_MTP, nullptr), 0) << isp_session_last_error(s.get());

    // The place exists and answers, but with serial BBB, so only the serial can be the ground for
    // refusal.
    EXPECT_EQ(isp_session_connect_device(s.get(), whereOf("emu-1").c_str(), "AAA"), -1);
    EXPECT_EQ(isp_session_last_error_code(s.get()), ISP_ERR_WRONG_SERIAL);
    const std::string error = isp_session_last_error(s.get());
    EXPECT_TRUE(has(error, "isp_session_connect_device: " + whereOf("emu-1") + ": ")) << error;
    EXPECT_TRUE(has(error, "\"BBB\"") && has(error, "\"AAA\"")) << error;
    // The refused connect must leave the session without a connection. If it had stayed attached
    // to the wrong controller, this erase would wipe it; instead the kind is ISP_ERR_NOT_CONNECTED
    // and the file below is unchanged.
    EXPECT_EQ(isp_session_erase_by_page(s.get(), 0, ISP_APP_PAGES, 0), -1);
    EXPECT_EQ(isp_session_last_error_code(s.get()), ISP_ERR_NOT_CONNECTED);
    EXPECT_EQ(testsupport::readFile(bus.file("emu-1.bin")), before);

    // The one chosen, or any when no serial is given, is taken.
    for (const char *serial : {"BBB", static_cast<const char *>(nullptr)}) {
        // The second round, with a null serial, connects without a disconnect in between, so a
        // connect on a session already connected has to succeed too.
        ASSERT_EQ(isp_session_connect_device(s.get(), whereOf("emu-1").c_str(), serial), 0)
            << isp_session_last_error(s.get());
        isp_device_info info{};
        ASSERT_EQ(isp_session_get_device_info(s.get(), &info), 0);
        EXPECT_STREQ(info.serial, "BBB");
    }
    // A start the controller refuses for want of a verify is a kind of its own.
    EXPECT_EQ(isp_session_execute_program_from(s.get(), ISP_START_APPLICATION), -1);
    EXPECT_EQ(isp_session_last_error_code(s.get()), ISP_ERR_NOT_VERIFIED) << isp_session_last_error(s.get());
    EXPECT_EQ(isp_last_error_code(), ISP_ERR_NONE) << "the default session saw none of it";
}

// An older file allowed in one session is still refused in another, and
// the default session's allowance reaches no session.
TEST(Sessions, AnAllowanceIsTheSessionsOwn) {
    testsupport::PrivateBus bus;
    auto first = plugAs(bus, "emu-1", "S1", {"--app-version", "2.0.0"});
    auto second = plugAs(bus, "emu-2", "S2", {"--app-version", "2.0.0"});
    const auto image = std::get<isp::mtp::Image>(isp::mtp::load(CORVANE_DEMO_MTP)).data;
    // The rebuilt file carries version 1.0.0 with the demo's image, and both controllers report
    // 2.0.0, so it is older for each of them.
    const auto older = isp::mtp::build2(image, 0, {1, 0, 0});
    auto allowed = openSession(), refused = openSession();
    // Switched on before the sessions load or check anything: if the default session's allowance
    // leaked into others, the check in refused would pass and the test would fail.
    isp_allow_older(1);
    // Loading accepts the older file in both sessions. Its age matters only in
    // isp_session_check_firmware, which comes after the connect because it needs the controller's
    // version to compare with.
    for (auto *s : {allowed.get(), refused.get()})
        ASSERT_EQ(isp_session_load_image(s, older.data(), older.size(), nullptr, nullptr), 0);
    ASSERT_EQ(isp_session_connect_device(allowed.get(), whereOf("emu-1").c_str(), "S1"), 0);
    ASSERT_EQ(isp_session_connect_device(refused.get(), whereOf("emu-2").c_str(), "S2"), 0);
    EXPECT_EQ(isp_session_allow_older(allowed.get(), 1), 0);
    EXPECT_EQ(isp_session_check_firmware(allowed.get()), 0) << isp_session_last_error(allowed.get());
    EXPECT_EQ(isp_session_check_firmware(refused.get()), -1);
    EXPECT_EQ(isp_session_last_error_code(refused.get()), ISP_ERR_OLDER_FIRMWARE);
    EXPECT_EQ(isp_session_last_error_code(allowed.get()), ISP_ERR_NONE) << "the other's failure is not its own";
    // Put back so that tests run later in the same process do not start with older files allowed
    // in the default session.
    isp_allow_older(0);
}

// A memfd holding bytes, as a program seals an image it read once.
int memoryFile(const std::vector<std::uint8_t> &bytes) {
    const int fd = ::memfd_create("image", MFD_CLOEXEC);
    EXPECT_GE(fd, 0);
    // One write is expected to take all the bytes. An empty vector writes 0 bytes and passes,
    // which the "empty" load case needs.
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    // The caller owns the descriptor and has to close it. Its offset now stands behind the last
    // byte written, not at the start.
    return fd;
}

// The name serves as the trace and as the file's name in the bus folder, so each case needs its
// own, made of characters a file name can hold.
struct LoadCase {
    const char *name;
    std::vector<std::uint8_t> file;
    int32_t kind;  // ISP_ERR_NONE: accepted
};

std::vector<LoadCase> loadCases() {
    const auto demo = testsupport::readFile(CORVANE_DEMO_MTP);
    const std::vector<std::uint8_t> demoBytes(demo.begin(), demo.end());
    const auto image = std::get<isp::mtp::Image>(isp::mtp::parse(demoBytes)).data;
    // Version 2.0.0 for board 1. The two damaged files below are made from copies of it, so v2
    // itself stays intact for the "format_2" case.
    const auto v2 = isp::mtp::build2(image, 64, {2, 0, 0}, 1);
    auto forged = v2;
    isp::mtp::appendSignature(forged, isp::mtp::Signature{});  // holds for no key
    auto flipped = v2;
    // XOR with 1 changes the byte whatever its value and leaves the length alone, so the file has
    // to be refused for its contents and not for its size.
    flipped.back() ^= 1;
    return {
        {"format_1", demoBytes, ISP_ERR_NONE},
        {"format_2", v2, ISP_ERR_NONE},
        {"truncated", {demoBytes.begin(), demoBytes.begin() + 20}, ISP_ERR_BAD_FILE},
        {"wrong_magic", {'X', 'V', 'F', 'W', 1, 0, 0, 0}, ISP_ERR_BAD_FILE},
        {"image_changed", flipped, ISP_ERR_BAD_FILE},
        {"forged_signature", forged, ISP_ERR_BAD_SIGNATURE},
        {"empty", {}, ISP_ERR_BAD_FILE},
        {"too_large", std::vector<std::uint8_t>(isp::mtp::kMaxFile + 1, 0), ISP_ERR_BAD_FILE},
    };
}

// The same bytes from a path, from memory and from a descriptor: the same
// answer, kind, facts and reason (each naming what it was given), and the
// image's SHA-256 named.
TEST(Sessions, AnImageFromMemoryOrADescriptorLoadsAsFromItsPath) {
    testsupport::PrivateBus bus;
    auto s = openSession();
    for (const auto &c : loadCases()) {
        SCOPED_TRACE(c.name);
        const std::string path = bus.file(std::string(c.name) + ".mtp");
        testsupport::writeFile(path, Bytes(c.file.begin(), c.file.end()));
        // Each case gets a fresh descriptor, shared by the descriptor load and by the offset check
        // after the loop. For the empty file the offset of 5 lies past the end, which lseek
        // allows.
        const int fd = memoryFile(c.file);
        ::lseek(fd, 5, SEEK_SET);  // read from the start whatever the offset
        struct Way {
            const char *name;
            std::function<int32_t(isp_image_info *)> load;
        };
        // The lambdas hold references to s, path, c and fd, so they are good only within this
        // round of the outer loop.
        const Way ways[] = {
            {"path", [&](isp_image_info *i) { return isp_session_load_file(s.get(), path.c_str(), i); }},
            {"memory",
             [&](isp_image_info *i) {
                 return isp_session_load_image(s.get(), c.file.data(), c.file.size(), "mem", i);
             }},
            {"descriptor", [&](isp_image_info *i) { return isp_session_load_fd(s.get(), fd, "fd", i); }},
        };
        // Runs parallel to ways: entry w is what a reason from ways[w] must begin with, so a way
        // added or moved there needs the same change here. The first entry points into path, which
        // outlives the loop.
        const char *subjects[] = {path.c_str(), "mem", "fd"};
        for (std::size_t w = 0; w < std::size(ways); ++w) {
            SCOPED_TRACE(ways[w].name);
            // A refused load keeps the image loaded before it, so without this reset the image of
            // an earlier case, such as "format_2" before "truncated", would still be there and the
            // "nothing kept" check would fail.
            isp_session_reset(s.get());
            isp_image_info info{};
            const int32_t result = ways[w].load(&info);
            EXPECT_EQ(isp_session_last_error_code(s.get()), c.kind) << isp_session_last_error(s.get());
            if (c.kind != ISP_ERR_NONE) {
                EXPECT_EQ(result, -1);
                const std::string reason = isp_session_last_reason(s.get());
                // Searching backwards from position 0 can match only at position 0, so this asks
                // whether the reason starts with the subject, for example "mem: ". Any other
                // reason gives npos.
                EXPECT_EQ(reason.rfind(std::string(subjects[w]) + ": ", 0), 0u) << reason;
                EXPECT_EQ(isp_session_get_image_info(s.get(), &info), -1) << "nothing kept";
                // The checks below need an accepted image. The descriptor's offset is still
                // checked for refused files, as that stands after the loop over the ways.
                continue;
            }
            ASSERT_EQ(result, 0);
            // The expected facts come from parsing the same bytes directly. If the parser gave
            // anything but an Image, std::get would throw and fail the test.
            const auto parsed = std::get<isp::mtp::Image>(isp::mtp::parse(c.file));
            EXPECT_EQ(info.image_size, static_cast<int32_t>(parsed.data.size()));
            EXPECT_EQ(info.first_address, static_cast<int32_t>(parsed.loadAddress));
            EXPECT_EQ(info.format_version, parsed.formatVersion);
            unsigned char digest[32];
            ASSERT_EQ(isp_session_get_image_sha256(s.get(), digest), 0);
            // The digest is of the image's bytes alone, not of the whole file with what surrounds
            // them.
            EXPECT_EQ(0, std::memcmp(digest, isp::sha256(parsed.data).data(), 32));
            isp_firmware_info file{};
            ASSERT_EQ(isp_session_get_firmware_info(s.get(), ISP_FIRMWARE_FILE, &file), 0);
            EXPECT_EQ(file.version_known, parsed.version ? 1 : 0);
            EXPECT_EQ(file.board, parsed.board);
        }
        // Moving by 0 from the current position returns the offset without changing it. It was set
        // to 5 before the loads, so a load that read through the shared offset and did not restore
        // it would show here.
        EXPECT_EQ(::lseek(fd, 0, SEEK_CUR), 5) << "the descriptor's offset is the caller's";
        ::close(fd);
    }
}

// What is no image is refused with its reason, and loses the image kept.
TEST(Sessions, ALoadFromNothingOrFromAPipeIsRefusedAndKeepsTheImage) {
    auto s = openSession();
    ASSERT_EQ(isp_session_load_file(s.get(), CORVANE_DEMO_MTP, nullptr), 0);
    int pipe[2];
    // Nothing is written and the write end stays open, so a read from the pipe would block. The
    // refusal has to come from what the descriptor is, before its contents are read.
    ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
    // The pipe has to stay last: the reason checked after the loop is that of the latest refusal.
    const std::pair<std::function<int32_t()>, int32_t> refused[] = {
        {[&] { return isp_session_load_image(s.get(), nullptr, 10, nullptr, nullptr); }, ISP_ERR_BAD_ARGUMENT},
        {[&] { return isp_session_load_fd(s.get(), -1, nullptr, nullptr); }, ISP_ERR_BAD_ARGUMENT},
        {[&] { return isp_session_load_fd(s.get(), pipe[0], "the pipe", nullptr); }, ISP_ERR_BAD_FILE},
    };
    for (const auto &[load, kind] : refused) {
        EXPECT_EQ(load(), -1);
        EXPECT_EQ(isp_session_last_error_code(s.get()), kind) << isp_session_last_error(s.get());
    }
    EXPECT_STREQ(isp_session_last_reason(s.get()), "the pipe: is a FIFO, not a regular file");
    isp_image_info info{};
    EXPECT_EQ(isp_session_get_image_info(s.get(), &info), 0);
    // The size of the demo image loaded at the start, still there after three refused loads.
    EXPECT_EQ(info.image_size, 3000);
    ::close(pipe[0]);
    ::close(pipe[1]);
}

// ---- isp_session_flash() ----

// One line of flash_each, split at its spaces (the reason keeps its own).
std::vector<std::string> fieldsOf(const std::string &line) {
    std::vector<std::string> f;
    std::istringstream in(line);
    // The count is tested before the next word is read, so the ninth word is left in the stream
    // for the reason. With the operands swapped, the first word of the reason would be read and
    // lost.
    for (std::string word; f.size() < 8 && in >> word;) f.push_back(word);
    std::string rest;
    std::getline(in >> std::ws, rest);
    // Added even when empty, so a full line gives nine fields whether or not it has a reason. A
    // successful flash ends in a space with nothing behind it, and its ninth field is "".
    f.push_back(rest);
    return f;
}

// A plain C program built against the header alone flashes two controllers
// at once with isp_session_flash(), each from its own thread, told through
// its callbacks; a third, chosen by a serial that is not the one answering
// at its place, is refused before anything is sent: its flash as it was.
TEST(SessionFlash, TwoFlashedFromTheirThreadsAndAThirdOfAnotherSerialUntouched) {
    testsupport::PrivateBus bus;
    auto a = plugAs(bus, "emu-a", "AAA");
    auto b = plugAs(bus, "emu-b", "BBB");
    auto c = plugAs(bus, "emu-c", "CCC");
    const Bytes before = testsupport::readFile(bus.file("emu-c.bin"));
    // The third pair asks for "AAA" at the place of emu-c, whose serial is CCC. That serial does
    // exist, at emu-a, so the session must refuse and not go to the controller that has it.
    const auto r = testsupport::runTool(CORVANE_FLASH_EACH, {CORVANE_DEMO_MTP, whereOf("emu-a"), "AAA",
                                                             whereOf("emu-b"), "BBB", whereOf("emu-c"), "AAA"});
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::vector<std::string>> lines;
    std::istringstream out(r.out);
    for (std::string line; std::getline(out, line);) lines.push_back(fieldsOf(line));
    ASSERT_EQ(lines.size(), 3u) << r.out;
    // flash_each prints in the order of its arguments after joining its threads, so 0 and 1 are
    // emu-a and emu-b however the flashes finished. The first expected field is copied from the
    // line itself; the other eight are fixed.
    for (int i : {0, 1}) {
        // where result stage kind taken begun ended percent reason
        const std::vector<std::string> flashed = {lines[i][0],
                                                  "0",
                                                  "-",
                                                  "-",
                                                  "1",
                                                  "connect,check,erase,program,verify,start",
                                                  "connect,check,erase,program,verify,start",
                                                  "100",
                                                  ""};
        EXPECT_EQ(lines[i], flashed) << r.out;
    }
    for (const char *name : {"emu-a.bin", "emu-b.bin"})
        EXPECT_EQ(testsupport::applicationRegion(bus.file(name)), testsupport::demoRegion()) << name;
    const auto &refused = lines[2];
    // Needed before the iterator arithmetic and refused[8] below, which would reach outside a
    // shorter vector.
    ASSERT_EQ(refused.size(), 9u) << r.out;
    // Compares the seven fields between the place and the reason. The connect stage was begun but
    // never ended, taken stayed at 0 and no progress was told, as the serial was refused within
    // that stage.
    EXPECT_EQ(std::vector<std::string>(refused.begin() + 1, refused.end() - 1),
              (std::vector<std::string>{"-1", "connect", "wrong-serial", "0", "connect", "-", "0"}))
        << r.out;
    EXPECT_TRUE(has(refused[8], "serial \"CCC\", not \"AAA\" as chosen: nothing was sent to it")) << refused[8];
    EXPECT_EQ(testsupport::readFile(bus.file("emu-c.bin")), before);
    EXPECT_TRUE(c->plugged());
}

// What the callbacks saw of one flash.
struct Seen {
    std::string begun;
    int taken = 0, polls = 0;
    // Whether the latest taken callback was given firmware information, that is, a pointer that is
    // not null.
    bool heldSaid = false;
    int32_t stopAt = ISP_STAGE_NONE;  // stop_now answers 7 once this stage has begun
    // The stage begun last, written by stage_begun and read by stop_now, which is not told the
    // stage itself.
    int32_t current = ISP_STAGE_NONE;
};

// The lambdas capture nothing, so they convert to the plain function pointers of the C interface
// and reach seen through user. seen must therefore outlive the flash. Callbacks not set here stay
// null.
isp_flash_callbacks callbacksFor(Seen &seen) {
    isp_flash_callbacks cb{};
    cb.user = &seen;
    cb.taken = [](void *u, const isp_device_info *, const isp_firmware_info *held) {
        ++static_cast<Seen *>(u)->taken;
        static_cast<Seen *>(u)->heldSaid = held != nullptr;
    };
    cb.stage_begun = [](void *u, int32_t stage) {
        auto &s = *static_cast<Seen *>(u);
        s.begun += std::string(s.begun.empty() ? "" : ",") + isp_stage_name(stage);
        s.current = stage;
    };
    cb.stop_now = [](void *u) -> int32_t {
        auto &s = *static_cast<Seen *>(u);
        ++s.polls;
        // The first test matters before any stage has begun: current is then ISP_STAGE_NONE too,
        // and without it a case that never wants to stop would stop at such a poll. The answer 7
        // is expected back in the outcome's stopped, which shows that the value itself is passed
        // on.
        return s.stopAt != ISP_STAGE_NONE && s.current == s.stopAt ? 7 : 0;
    };
    return cb;
}

// The cases fill this by position, so a member added or moved here changes what every initializer
// below means. The stage and kind are those of the failure, and both are the NONE values when the
// flash succeeds.
struct FlashCase {
    const char *name;
    std::vector<std::string> emulator;  // the controller's options beyond its name and serial
    bool older = false;                 // a file of 1.0.0, older than the 2.0.0 it may hold
    std::uint16_t board = 0;            // the board the file is for, 0 for any
    isp_flash_options options;
    int32_t stopAt = ISP_STAGE_NONE;
    int32_t result;
    int32_t stage, kind, stopped;
    const char *begun;
    bool touched;  // the controller's flash changed
    friend void PrintTo(const FlashCase &c, std::ostream *os) { *os << c.name; }
};

class SessionFlashEnds : public ::testing::TestWithParam<FlashCase> {};

// How a flash ends: its return, the outcome's stage, kind and stop, the
// stages begun, and whether the controller's flash was touched; the
// connection let go each time.
TEST_P(SessionFlashEnds, WithItsOutcome) {
    const FlashCase &c = GetParam();
    testsupport::PrivateBus bus;
    auto emulator = plugAs(bus, "emu-1", "S1", c.emulator);
    const Bytes before = testsupport::readFile(bus.file("emu-1.bin"));
    auto s = openSession();
    // The demo file serves as it is unless the case needs a certain age or board; then its image
    // is wrapped in a new file.
    if (c.older || c.board) {
        const auto image = std::get<isp::mtp::Image>(isp::mtp::load(CORVANE_DEMO_MTP)).data;
        // "Older" gives version 1.0.0 for any board, against a controller at 2.0.0. "WrongBoard"
        // gives 1.9.0 for board 2.
        const auto file = isp::mtp::build2(image, 0, {1, static_cast<std::uint16_t>(c.older ? 0 : 9), 0}, c.board);
        ASSERT_EQ(isp_session_load_image(s.get(), file.data(), file.size(), nullptr, nullptr), 0);
    } else {
        ASSERT_EQ(isp_session_load_file(s.get(), CORVANE_DEMO_MTP, nullptr), 0);
    }
    Seen seen;
    seen.stopAt = c.stopAt;
    const isp_flash_callbacks cb = callbacksFor(seen);
    isp_flash_outcome o{};
    // Success is reported as ISP_ERR_NONE, which is also what the zeroed outcome would hold.
    // Starting from -1 shows that the flash wrote the kind itself.
    o.kind = -1;
    EXPECT_EQ(isp_session_flash(s.get(), whereOf("emu-1").c_str(), "S1", &c.options, &cb, &o), c.result)
        << isp_session_last_error(s.get());
    EXPECT_EQ(o.stage, c.stage) << o.reason;
    EXPECT_EQ(o.kind, c.kind) << o.reason;
    EXPECT_EQ(o.stopped, c.stopped);
    EXPECT_EQ(seen.begun, c.begun);
    // The serial matches in each case, so the controller is taken exactly once, also where the
    // check then refuses the file.
    EXPECT_EQ(seen.taken, 1);
    EXPECT_TRUE(seen.heldSaid);
    EXPECT_GT(seen.polls, 0);
    if (c.result != 0) {
        // The outcome and the session must give the same reason. The session's full error also
        // names the call, as "isp_session_flash: ".
        EXPECT_STREQ(o.reason, isp_session_last_reason(s.get()));
        EXPECT_TRUE(has(isp_session_last_error(s.get()), "isp_session_flash: ")) << isp_session_last_error(s.get());
    }
    EXPECT_EQ(testsupport::readFile(bus.file("emu-1.bin")) != before, c.touched);
    isp_device_info info{};
    EXPECT_EQ(isp_session_get_device_info(s.get(), &info), -1) << "the controller is let go";
}

// The size comes first, then the dry run flag, then the one allowing older files.
// RefusesWhatItCannotTake passes a smaller size and expects it to be refused.
constexpr isp_flash_options kDefaults{sizeof(isp_flash_options), 0, 0};
constexpr isp_flash_options kDryRun{sizeof(isp_flash_options), 1, 0};
constexpr isp_flash_options kAllowOlder{sizeof(isp_flash_options), 0, 1};

// "Older" and "OlderAllowed" use the same controller and file and differ only in the allowance,
// which turns a refusal in the check into a full flash. "StoppedInProgram" and "VerifyFails" count
// as touched because the erase had already run; a case ending at the check leaves the flash as it
// was. The last stage listed in begun is the one that failed, if any did.
INSTANTIATE_TEST_SUITE_P(Cases, SessionFlashEnds,
                         ::testing::Values(FlashCase{"DryRun",
                                                     {},
                                                     false,
                                                     0,
                                                     kDryRun,
                                                     ISP_STAGE_NONE,
                                                     0,
                                                     ISP_STAGE_NONE,
                                                     ISP_ERR_NONE,
                                                     0,
                                                     "connect,check",
                                                     false},
                                           FlashCase{"Older",
                                                     {"--app-version", "2.0.0"},
                                                     true,
                                                     0,
                                                     kDefaults,
                                                     ISP_STAGE_NONE,
                                                     -1,
                                                     ISP_STAGE_CHECK,
                                                     ISP_ERR_OLDER_FIRMWARE,
                                                     0,
                                                     "connect,check",
                                                     false},
                                           FlashCase{"OlderAllowed",
                                                     {"--app-version", "2.0.0"},
                                                     true,
                                                     0,
                                                     kAllowOlder,
                                                     ISP_STAGE_NONE,
                                                     0,
                                                     ISP_STAGE_NONE,
                                                     ISP_ERR_NONE,
                                                     0,
                                                     "connect,check,erase,program,verify,start",
                                                     true},
                                           FlashCase{"WrongBoard",
                                                     {},
                                                     false,
                                                     2,
                                                     kDefaults,
                                                     ISP_STAGE_NONE,
                                                     -1,
                                                     ISP_STAGE_CHECK,
                                                     ISP_ERR_WRONG_BOARD,
                                                     0,
                                                     "connect,check",
                                                     false},
                                           FlashCase{"StoppedInProgram",
                                                     {},
                                                     false,
                                                     0,
                                                     kDefaults,
                                                     ISP_STAGE_PROGRAM,
                                                     -1,
                                                     ISP_STAGE_PROGRAM,
                                                     ISP_ERR_CANCELLED,
                                                     7,
                                                     "connect,check,erase,program",
                                                     true},
                                           FlashCase{"VerifyFails",
                                                     {"--fault", "bitflip@100"},
                                                     false,
                                                     0,
                                                     kDefaults,
                                                     ISP_STAGE_NONE,
                                                     -1,
                                                     ISP_STAGE_VERIFY,
                                                     ISP_ERR_VERIFY_MISMATCH,
                                                     0,
                                                     "connect,check,erase,program,verify",
                                                     true}),
                         [](const auto &info) { return std::string(info.param.name); });

// Arguments it cannot take are refused before any controller is looked for.
TEST(SessionFlash, RefusesWhatItCannotTake) {
    auto s = openSession();
    isp_flash_outcome o{};
    // No image is loaded yet and no controller is at "nowhere". The kind must be ISP_ERR_NO_IMAGE,
    // so the missing image is noticed before the place is looked up.
    EXPECT_EQ(isp_session_flash(s.get(), "nowhere", nullptr, nullptr, nullptr, &o), -1);
    EXPECT_EQ(o.stage, ISP_STAGE_CHECK);
    EXPECT_EQ(o.kind, ISP_ERR_NO_IMAGE);
    ASSERT_EQ(isp_session_load_file(s.get(), CORVANE_DEMO_MTP, nullptr), 0);
    // This size covers no more than a size_t, so the two flags behind it are not included.
    const isp_flash_options tooShort{sizeof(size_t), 0, 0};
    EXPECT_EQ(isp_session_flash(s.get(), "nowhere", nullptr, &tooShort, nullptr, &o), -1);
    EXPECT_EQ(o.kind, ISP_ERR_BAD_ARGUMENT) << o.reason;
    // With no outcome to fill, the call must still return -1 and leave the kind in the session,
    // where the next line reads it.
    EXPECT_EQ(isp_session_flash(s.get(), nullptr, nullptr, nullptr, nullptr, nullptr), -1);
    EXPECT_EQ(isp_session_last_error_code(s.get()), ISP_ERR_BAD_ARGUMENT);
    EXPECT_STREQ(isp_stage_name(ISP_STAGE_VERIFY), "verify");
    // A stage out of range gives an empty string and not null. flash_each depends on such names
    // being readable, as its or_dash looks at the first character without a null check.
    EXPECT_STREQ(isp_stage_name(ISP_STAGE_LAST + 1), "");
}

}  // namespace
