// Publishing a feed (feed/repository.h): each change signed only by keys
// that reach the role's threshold in the root it must be trusted under,
// and what a client then reads of it.
#include <filesystem>
#include <gtest/gtest.h>

#include "feed/client.h"
#include "feed/mtp_header.h"
#include "feed/repository.h"
#include "protocol/mtp_file.h"
#include "test_feed.h"

namespace {

namespace fs = std::filesystem;
using Key = isp::ed25519::SecretKey;

// Each test gets a new feed whose root needs both of its two keys, while the other roles need
// their single key. No release has been added yet.
class Publishing : public ::testing::Test {
protected:
    void SetUp() override {
        folder_ = feedtest::temporaryFolder("publish");
        feed_ = folder_ + "/feed";
        ASSERT_EQ(isp::feed::createFeed(feed_,
                                        {{"root", {{rootA_.publicKey(), rootB_.publicKey()}, 2}},
                                         {"targets", {{targets_.publicKey()}, 1}},
                                         {"snapshot", {{snapshot_.publicKey()}, 1}},
                                         {"timestamp", {{timestamp_.publicKey()}, 1}}},
                                        {}, {&rootA_, &rootB_}),
                  std::nullopt);
    }
    void TearDown() override { fs::remove_all(folder_); }

    // Reads the feed from its folder again on each call, so it sees what was written and not what
    // another Repository holds in memory. A feed that does not open makes std::get throw, which
    // fails the test.
    isp::feed::Repository open() { return std::get<isp::feed::Repository>(isp::feed::Repository::open(feed_)); }
    // A small file whose header names version 2.0.1 and the board given, as add() takes both from
    // the file.
    static isp::feed::Repository::File firmware(const std::string &name, std::uint16_t board) {
        return {name, isp::mtp::build2(std::vector<std::uint8_t>(128, 0x5A), 0, {2, 0, 1}, board)};
    }
    // What a client starting from version 1 of the root reads of the feed.
    std::optional<isp::feed::Refusal> clientReads(std::size_t *targets = nullptr) {
        const std::string state = folder_ + "/state";
        // Drops what an earlier call trusted, so each client starts at root 1 and has to follow
        // every rotation since.
        fs::remove_all(state);
        isp::feed::installFirstRoot(state, feed_ + "/metadata/1.root.json");
        isp::feed::Client client(isp::feed::feedAt("file://" + feed_), state, isp::feed::parseHeader);
        auto refused = client.refresh();
        if (targets) *targets = client.targets().size();
        return refused;
    }

    std::string folder_, feed_;
    // The stranger's key belongs to no role when the feed is created; the tests use it as a key
    // that is new to the feed.
    const Key rootA_ = Key::generate(), rootB_ = Key::generate(), targets_ = Key::generate(),
              snapshot_ = Key::generate(), timestamp_ = Key::generate(), stranger_ = Key::generate();
};

// All the changes go to one Repository in turn, so a refused one must also leave it fit to judge
// the next.
TEST_F(Publishing, SignsEachChangeOnlyWithAThresholdOfTheRolesKeys) {
    auto repo = open();
    const struct {
        const char *name;
        // Returns the reason for a refusal, or nothing when the change was made.
        std::function<std::optional<std::string>(isp::feed::Repository &)> change;
        const char *reason;
    } refused[] = {
        {"targets by the snapshot key",
         [&](auto &r) { return r.add({firmware("a.mtp", 3)}, {&snapshot_}, {&snapshot_}, {&timestamp_}); },
         "targets needs 1 of its keys"},
        {"a format 1 file",
         [&](auto &r) {
             // The signing keys are all right here. The file is refused because a format 1 header
             // carries no version to list it under.
             return r.add({{"old.mtp", isp::mtp::build(std::vector<std::uint8_t>(64, 1), 0)}}, {&targets_},
                          {&snapshot_}, {&timestamp_});
         },
         "names no version"},
        {"a name that is a path",
         [&](auto &r) {
             // Built under a plain name and renamed afterwards, so the path in the name is the
             // only thing wrong.
             auto f = firmware("x", 3);
             f.name = "../x.mtp";
             return r.add({f}, {&targets_}, {&snapshot_}, {&timestamp_});
         },
         "not a name a target may have"},
        {"a name that is not UTF-8",
         [&](auto &r) { return r.add({firmware("pad-\xff.mtp", 3)}, {&targets_}, {&snapshot_}, {&timestamp_}); },
         "not UTF-8"},
        {"a root by one of two root keys",
         [&](auto &r) {
             // The current root needs two signatures and gets one, so the new timestamp key is
             // never reached.
             return r.rotate("timestamp", {{stranger_.publicKey()}, 1}, {&rootA_});
         },
         "root needs 2 of its keys in the current root"},
        {"new root keys not signing their root",
         [&](auto &r) {
             // Both old keys sign, which satisfies the current root, but the key the new root
             // names has not signed. A new root has to reach the threshold of both.
             return r.rotate("root", {{stranger_.publicKey()}, 1}, {&rootA_, &rootB_});
         },
         "root needs 1 of its keys in the new root"},
        {"a threshold above the keys",
         [&](auto &r) {
             // A threshold of 2 with one key could never be reached, and no release could be
             // signed under it.
             return r.rotate("targets", {{stranger_.publicKey()}, 2}, {&rootA_, &rootB_});
         },
         "threshold must be 1 to its number of keys"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.name);
        auto why = c.change(repo);
        ASSERT_TRUE(why.has_value());
        EXPECT_NE(why->find(c.reason), std::string::npos) << *why;
    }
    // Nothing refused was written: the feed is still root 1 and no release.
    EXPECT_TRUE(fs::exists(feed_ + "/metadata/1.root.json"));
    // Root 2 would be there if one of the rotations had been written, and a timestamp if one of
    // the additions had.
    EXPECT_FALSE(fs::exists(feed_ + "/metadata/2.root.json"));
    EXPECT_FALSE(fs::exists(feed_ + "/metadata/timestamp.json"));
}

TEST_F(Publishing, WhatItPublishesAClientFollows) {
    {
        // The block ends this Repository, so the rotations below start from the files alone.
        auto repo = open();
        ASSERT_EQ(repo.add({firmware("a.mtp", 3)}, {&targets_}, {&snapshot_}, {&timestamp_}), std::nullopt);
    }
    std::size_t targets = 0;
    ASSERT_EQ(clientReads(&targets), std::nullopt);
    EXPECT_EQ(targets, 1u);
    // Reopened from its folder, a feed goes on from where it was: root keys
    // rotated, the targets key rotated and the targets signed again by it.
    auto repo = open();
    // Signed by A and B for the old root's threshold of 2, and by the stranger for the new root's
    // threshold of 1.
    ASSERT_EQ(repo.rotate("root", {{stranger_.publicKey()}, 1}, {&rootA_, &rootB_, &stranger_}), std::nullopt);
    const Key newTargets = Key::generate();
    // The stranger is now the only root key, so its signature is enough for the current root and
    // the new one.
    ASSERT_EQ(repo.rotate("targets", {{newTargets.publicKey()}, 1}, {&stranger_}), std::nullopt);
    // Signed with the new targets key. The listing still has a.mtp from the first release, which
    // makes two targets below.
    ASSERT_EQ(repo.add({firmware("b.mtp", 4)}, {&newTargets}, {&snapshot_}, {&timestamp_}), std::nullopt);
    // A second Repository, opened from the folder, signs the timestamp again, which works only if
    // the changes above are already on disk.
    ASSERT_EQ(open().refreshTimestamp({&timestamp_}), std::nullopt);
    // Follows roots 1, 2 and 3 in order, then reads targets signed by a key that root 1 does not
    // name.
    ASSERT_EQ(clientReads(&targets), std::nullopt);
    EXPECT_EQ(targets, 2u);
    // Created as 1 and rotated twice; adding targets and refreshing the timestamp leave the root's
    // version alone.
    EXPECT_EQ(open().root().version, 3u);
}

}  // namespace
