// The event lines a worker writes are what its supervisor reads back: each
// kind whole, the kind of a failure as its number, and a line that is no
// event refused.
#include <gtest/gtest.h>

#include <csignal>
#include <tuple>

#include "ispdll.h"
#include "tools/run/events.h"
#include "tools/run/exit_status.h"

namespace {

using tools::Event;

// Round trip: each event goes through eventLine and then readEvent, and the result is compared
// field by field with the event it came from. The where and serial of the controller are written
// into the line but not compared.
TEST(EventLines, EachKindReadsBackAsWritten) {
    // The serial ends in the byte 0xff, which is not valid UTF-8, so a line must stay readable
    // even when a device reports such a serial.
    const tools::Controller c{"/dev/hidraw3", "SN\xff"};
    const isp_firmware_info holds300{1, 4, 1, 3, 0, 0}, holdsNone{1, 2, 0, 0, 0, 0}, protocol1{0, -1, 0, 0, 0, 0};
    // The four Taken events differ only in held, from absent to a full version. One failure text
    // contains a newline, which would split the event in two if written raw.
    const Event events[] = {
        {Event::Kind::Taken, "", 0, {}, std::nullopt},
        {Event::Kind::Taken, "", 0, {}, holds300},
        {Event::Kind::Taken, "", 0, {}, holdsNone},
        {Event::Kind::Taken, "", 0, {}, protocol1},
        {Event::Kind::Start, "erase", 0, {}, std::nullopt},
        {Event::Kind::Progress, "program", 42, {}, std::nullopt},
        {Event::Kind::End, "verify", 0, {}, std::nullopt},
        {Event::Kind::Result, "", 0, {}, std::nullopt},
        {Event::Kind::Result,
         "",
         0,
         {isp::flash::Stage::Program, "device stopped\nanswering", ISP_ERR_TIMEOUT},
         std::nullopt},
        {Event::Kind::Result,
         "",
         0,
         {isp::flash::Stage::Erase, "interrupted", ISP_ERR_CANCELLED, SIGTERM},
         std::nullopt},
    };
    for (const auto &e : events) {
        const std::string line = tools::eventLine(c, e);
        // The first newline must also be the last character, so a reader that splits on newlines
        // gets the whole event.
        ASSERT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
        const auto back = tools::readEvent(line);
        ASSERT_TRUE(back) << line;
        EXPECT_EQ(back->kind, e.kind) << line;
        EXPECT_EQ(back->stage, e.stage) << line;
        EXPECT_EQ(back->percent, e.percent) << line;
        EXPECT_EQ(tools::exitStatus(back->outcome), tools::exitStatus(e.outcome)) << line;
        EXPECT_EQ(back->outcome.signal, e.outcome.signal) << line;
        EXPECT_EQ(back->outcome.stage, e.outcome.stage) << line;
        EXPECT_EQ(back->outcome.error, e.outcome.error) << line;
        EXPECT_EQ(back->outcome.kind, e.outcome.kind) << line;
        // Must stop the test on a mismatch: the checks below test only e.held before dereferencing
        // back->held.
        ASSERT_EQ(back->held.has_value(), e.held.has_value()) << line;
        if (e.held) {
            EXPECT_EQ(back->held->says, e.held->says) << line;
            EXPECT_EQ(back->held->board, e.held->board) << line;
            EXPECT_EQ(back->held->version_known, e.held->version_known) << line;
            EXPECT_EQ(std::tie(back->held->major, back->held->minor, back->held->patch),
                      std::tie(e.held->major, e.held->minor, e.held->patch))
                << line;
        }
    }
}

// At most one line per percent, never going down, a stage's start before
// its first percent and its end after 100.
TEST(EventLines, ProgressBecomesStartPercentsAndEnd) {
    std::string out;
    tools::EventStream stream({"w", "s"}, [&](const std::string &line) { out += line; });
    // The second 0, the 5 and the second 10 are dropped because none exceeds the highest percent
    // so far. The 100 yields both its own line and the end.
    for (int p : {0, 0, 10, 5, 10, 100}) stream.progress("erase", p);
    std::string kinds;
    // Cuts at each newline and leaves it out, so readEvent gets lines without one here, but with
    // one in the test above.
    for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
        const auto e = tools::readEvent(out.substr(at, nl - at));
        ASSERT_TRUE(e);
        // Any other kind adds "? ", so an unexpected event shows up in the comparison instead of
        // vanishing.
        kinds += e->kind == Event::Kind::Start      ? "start "
                 : e->kind == Event::Kind::End      ? "end"
                 : e->kind == Event::Kind::Progress ? std::to_string(e->percent) + " "
                                                    : "? ";
    }
    EXPECT_EQ(kinds, "start 0 10 100 end");
}

TEST(EventLines, ALineThatIsNoEventIsRefused) {
    // Most lines are JSON with one thing missing or out of range: 101 is just past the last
    // percent, and a result with status and error is still refused without its reason_code.
    for (const char *line : {
             R"({"where":"w","serial":"s"})",
             R"({"event":"bogus","where":"w","serial":"s"})",
             R"({"event":"progress","where":"w","serial":"s","stage":"erase"})",
             R"({"event":"progress","where":"w","serial":"s","stage":"erase","percent":101})",
             R"({"event":"start","where":"w","serial":"s"})",
             R"({"event":"taken","where":"w","serial":"s","board":4,"version":"3.0"})",
             R"({"event":"result","where":"w","serial":"s","status":6,"stage":"program","error":"x"})",
             R"({"event":"result","where":"w","serial":"s","status":6,"stage":"program","reason_code":99,"error":"x"})",
             "progress erase 42",
         }) {
        EXPECT_FALSE(tools::readEvent(line)) << line;
    }
}

}  // namespace
