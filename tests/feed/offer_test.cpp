// What a feed offers a controller, by the board it is and the version it
// holds: the newest for its board, or the one asked for.
#include <gtest/gtest.h>

#include "feed/offer.h"

namespace {

using isp::FirmwareVersion;
using isp::feed::Target;

// Sets only what the offer is chosen by; the other fields keep their defaults.
Target firmware(const char *name, std::uint16_t board, FirmwareVersion version) {
    Target t;
    t.name = name;
    t.board = board;
    t.version = version;
    return t;
}

// Goes through the three kinds of answer: a target to install, nothing to do, or a reason in
// words.
TEST(FeedOffer, TheNewestForTheBoardOrTheVersionAskedFor) {
    Target notes;  // a target that is no firmware: never offered
    notes.name = "release-notes.txt";
    // Each entry can expose a wrong choice. 1.10.0 is newer than 1.2.0 by number but sorts before
    // it as text, 9.0.0 is the highest of all but for board 5, and board 0 stands for any board,
    // which is how board 3 comes to be offered 1.5.0.
    const std::vector<Target> feed = {firmware("b2-1.2.0", 2, {1, 2, 0}), firmware("b2-1.10.0", 2, {1, 10, 0}),
                                      firmware("b5-9.0.0", 5, {9, 0, 0}), firmware("any-1.5.0", 0, {1, 5, 0}), notes};
    const struct {
        const char *name;
        std::uint16_t board;
        // An empty held means no version is known to be on the controller; an empty wanted asks
        // for the newest.
        std::optional<FirmwareVersion> held, wanted;
        // Matters only when the version asked for is older than the one held: 1.2.0 over 1.10.0 is
        // refused without it and offered with it.
        bool allowOlder;
        const char *offered;  // the target's name, "up to date", or a part of the refusal
    } cases[] = {
        {"newest of its board, by number", 2, FirmwareVersion{1, 0, 0}, {}, false, "b2-1.10.0"},
        {"holding none", 2, {}, {}, false, "b2-1.10.0"},
        {"holding the newest", 2, FirmwareVersion{1, 10, 0}, {}, false, "up to date"},
        {"holding newer than the feed", 2, FirmwareVersion{2, 0, 0}, {}, false, "up to date"},
        {"a board with a file for any board only", 3, FirmwareVersion{1, 0, 0}, {}, false, "any-1.5.0"},
        {"asked for an older one", 2, FirmwareVersion{1, 10, 0}, FirmwareVersion{1, 2, 0}, false, "--allow-older"},
        {"asked for an older one, allowed", 2, FirmwareVersion{1, 10, 0}, FirmwareVersion{1, 2, 0}, true, "b2-1.2.0"},
        {"asked for one not there", 2, {}, FirmwareVersion{1, 3, 0}, false, "no version 1.3.0 for board 2"},
        {"asked for another board's", 2, {}, FirmwareVersion{9, 0, 0}, false, "no version 9.0.0"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        const auto offer = isp::feed::offerFor(feed, c.board, c.held, c.wanted, c.allowOlder);
        // Whichever kind comes back is compared with the same string, so an answer of the wrong
        // kind fails as well.
        if (const auto *t = std::get_if<Target>(&offer)) EXPECT_EQ(t->name, c.offered);
        else if (std::holds_alternative<isp::feed::UpToDate>(offer)) EXPECT_STREQ("up to date", c.offered);
        else EXPECT_NE(std::get<std::string>(offer).find(c.offered), std::string::npos) << std::get<std::string>(offer);
    }
    // A feed holding only a file that is no firmware must answer as if it were empty.
    const auto none = isp::feed::offerFor({notes}, 2, {}, {}, false);
    ASSERT_TRUE(std::holds_alternative<std::string>(none));
    EXPECT_EQ(std::get<std::string>(none), "the feed offers no firmware for board 2");
}

}  // namespace
