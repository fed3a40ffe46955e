/*
 * Checks how Connection turns controller events into library calls, status lines and a connected
 * flag. Each table row starts from a connection that has succeeded, scripts the next connect
 * result, fires one event, then compares the calls, the log and the flag. A result of -1 counts as
 * refused, while 0 and 7 both count as connected.
 */
#include <gtest/gtest.h>

#include "fakes.h"
#include "flash/connection.h"

namespace {

using namespace corvane;
using testsupport::ScriptedLibrary;
using Log = std::vector<std::string>;

class StatusLog : public ConnectionHost {
public:
    Log log;
    void ShowControllerDetected() override { log.push_back("detected"); }
    void ShowControllerNotDetected() override { log.push_back("not detected"); }
    void ResetStageLamps() override { log.push_back("lamps red"); }
};

struct ConnectionCase {
    const char *name;
    void (Connection::*event)();
    std::int32_t connectResult;
    Log calls;
    Log shown;
    bool connectedAfter;  // starting from a connection that had succeeded
    friend void PrintTo(const ConnectionCase &c, std::ostream *os) { *os << c.name; }
};

class Connecting : public ::testing::TestWithParam<ConnectionCase> {};

TEST_P(Connecting, CallsTheLibraryShowsTheOutcomeAndKeepsTheFlag) {
    const ConnectionCase &c = GetParam();
    ScriptedLibrary lib;
    StatusLog host;
    Connection connection(lib, host);
    connection.OnControllerFound();
    ASSERT_TRUE(connection.connected());
    lib.calls.clear();
    host.log.clear();

    // Scripted only after the setup, whose own connect must succeed; set earlier, a row's -1 would
    // be used up there and the ASSERT would fail.
    lib.script("ConnectToBootloader", {c.connectResult});
    (connection.*c.event)();
    EXPECT_EQ(lib.calls, c.calls);
    EXPECT_EQ(host.log, c.shown);
    EXPECT_EQ(connection.connected(), c.connectedAfter);
}

const Log kConnect = {"ConnectToBootloader()"};
const Log kReconnect = {"DisConnectBootloader()", "ConnectToBootloader()"};

// An arrival disconnects before it connects again, and resets the lamps only on success. Leaving
// makes no library call, so its scripted -1 goes unused and the flag stays true. The row names
// become part of the test names, so they must be unique and hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, Connecting,
    ::testing::Values(
        ConnectionCase{
            "found_connects_and_leaves_the_lamps", &Connection::OnControllerFound, 0, kConnect, {"detected"}, true},
        ConnectionCase{"found_but_refused", &Connection::OnControllerFound, -1, kConnect, {"not detected"}, false},
        ConnectionCase{"arrival_reconnects_and_turns_the_lamps_red",
                       &Connection::OnControllerArrived,
                       7,
                       kReconnect,
                       {"detected", "lamps red"},
                       true},
        ConnectionCase{"arrival_refused_keeps_the_lamps",
                       &Connection::OnControllerArrived,
                       -1,
                       kReconnect,
                       {"not detected"},
                       false},
        ConnectionCase{"leaving_keeps_the_flag_of_the_last_attempt",
                       &Connection::OnControllerLeft,
                       -1,
                       {},
                       {"not detected"},
                       true}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(Connection, StartsUnconnected) {
    ScriptedLibrary lib;
    StatusLog host;
    EXPECT_FALSE(Connection(lib, host).connected());
}

}  // namespace
