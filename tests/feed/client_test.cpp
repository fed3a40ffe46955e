// The feed's client against feeds served from a folder and by a real HTTPS
// host on loopback: the releases it follows, and each attack it refuses
// with the trusted metadata left as it was. Every case has a feed and a
// state folder of its own, so that no refused attack turns the next one
// into a rollback.
#include <filesystem>
#include <functional>
#include <gtest/gtest.h>

#include "feed/client.h"
#include "feed/mtp_header.h"
#include "https_host.h"
#include "test_feed.h"

namespace {

namespace fs = std::filesystem;
using feedtest::TestFeed;
using isp::feed::Check;
using isp::feed::metaFile;

// The parameter of every FeedClient test. It decides the URL the client is given, whether a CA
// file goes with it, and the ending of the case's folder name.
enum class Transport { Folder, Https };

// Maps each file name in the folder to its bytes, so two results are equal only when the same
// names hold the same contents. Taken of a state folder before and after a refresh, it shows a
// file added, removed or rewritten alike. It does not go into subfolders.
std::map<std::string, std::string> filesIn(const std::string &folder) {
    std::map<std::string, std::string> out;
    for (const auto &entry : fs::directory_iterator(folder))
        out[entry.path().filename()] = feedtest::readFile(entry.path());
    return out;
}

// One served folder and one HTTPS host are shared by the whole suite, and each Case takes a
// subfolder of its own by name. Two cases with the same name would publish into the same feed, so
// names must differ between tests as well as within a table.
class FeedClient : public ::testing::TestWithParam<Transport> {
protected:
    // The folder comes first because the host is started on it; cases add their feeds below it
    // later, while the host is running.
    static void SetUpTestSuite() {
        served_ = feedtest::temporaryFolder("feeds");
        host_ = new feedtest::HttpsHost(served_);
    }
    // The host goes before the folder it serves, so the server process has ended when its files
    // are removed.
    static void TearDownTestSuite() {
        delete host_;
        fs::remove_all(served_);
    }

    // One case's feed, its first release already trusted: version 2 of
    // targets, snapshot and timestamp, with one firmware for board 7.
    struct Case {
        // Publishes twice so that version 1 of each document is still there as something older to
        // be rolled back to. Only the root is installed here: a test's first refresh() is what
        // takes the client to version 2 of the other roles, and the attacks count on that having
        // happened.
        Case(const std::string &name, Transport transport)
            : feed(served_ + "/" + name),
              state(feedtest::temporaryFolder("state")),
              client(place(name, transport), state, isp::feed::parseHeader, options(transport)) {
            firmware = feed.addFirmware("pad-1.2.0.mtp", 7, {1, 2, 0});
            feed.release();
            feed.release();
            EXPECT_EQ(isp::feed::installFirstRoot(state, feed.metadata("1.root.json")), std::nullopt);
        }
        ~Case() { fs::remove_all(state); }
        static isp::feed::FeedPlace place(const std::string &name, Transport transport) {
            return isp::feed::feedAt(transport == Transport::Https ? host_->url() + "/" + name
                                                                   : "file://" + served_ + "/" + name);
        }
        // Only HTTPS needs the test's own CA; a file URL is fetched with the default options.
        static isp::feed::FetchOptions options(Transport transport) {
            isp::feed::FetchOptions options;
            if (transport == Transport::Https) options.caFile = host_->caFile();
            return options;
        }
        // Reads the version from the state folder, not from the client, so it tells what was
        // written down. Text that does not parse gives 0, which no expectation here accepts as a
        // version.
        std::uint64_t trustedVersion(const char *role) {
            auto doc = isp::feed::parseJson(feedtest::readFile(state + "/" + role + ".json"));
            return doc ? (*doc)["signed"]["version"].get<std::uint64_t>() : 0;
        }
        // A file in the feed's targets/ that the HTTPS host serves without
        // end, and the folder holds as far longer than it may be.
        void serveEndlessly(const std::string &path) {
            feedtest::writeFile(path + ".endless", "");
            feedtest::writeFile(path, std::string(4 << 20, ' '));
        }

        // Members are initialised in this order, whatever the constructor's list says. The client
        // is built from the state path, so state must stay declared before it.
        TestFeed feed;
        std::string state;
        isp::feed::Client client;
        // The bytes of pad-1.2.0.mtp as published, to compare with a fetch or to build a false
        // listing from.
        std::vector<std::uint8_t> firmware;
    };

    // A fatal failure in SetUp keeps the test's body from running, so no case goes on to ask a
    // host that has no port.
    void SetUp() override { ASSERT_TRUE(host_->running()) << "the HTTPS host did not start"; }
    // Both transports run the same tests in the same served folder. The ending keeps them apart:
    // "follows" becomes "follows-folder" and "follows-https".
    std::string caseName(const std::string &name) const {
        return name + (GetParam() == Transport::Https ? "-https" : "-folder");
    }

    // Static because the suite's set-up runs before any fixture object exists.
    static std::string served_;
    static feedtest::HttpsHost *host_;
};

std::string FeedClient::served_;
feedtest::HttpsHost *FeedClient::host_ = nullptr;

// The plain path from start to end: refresh, look a target up by name, fetch its bytes, then
// follow one more release.
TEST_P(FeedClient, FollowsReleasesAndOffersTheirTargets) {
    Case c(caseName("follows"), GetParam());
    ASSERT_EQ(c.client.refresh(), std::nullopt);
    ASSERT_EQ(c.client.targets().size(), 1u);
    const auto *target = c.client.target("pad-1.2.0.mtp");
    // Fatal, since the lines below dereference the pointer.
    ASSERT_NE(target, nullptr);
    EXPECT_EQ(target->board, 7);
    EXPECT_EQ(target->version, (isp::FirmwareVersion{1, 2, 0}));
    auto file = c.client.fetchTarget(*target);
    // The text after << is evaluated only when the assertion fails, so the Refusal is asked for
    // only when the variant does not hold the bytes.
    ASSERT_TRUE(std::holds_alternative<std::vector<std::uint8_t>>(file)) << std::get<isp::feed::Refusal>(file).text();
    EXPECT_EQ(std::get<std::vector<std::uint8_t>>(file), c.firmware);

    // A new release is followed; a refresh with nothing new changes nothing.
    c.feed.addFirmware("pad-1.3.0.mtp", 7, {1, 3, 0});
    c.feed.release();
    ASSERT_EQ(c.client.refresh(), std::nullopt);
    // The constructor published releases 1 and 2, so this one is 3.
    EXPECT_EQ(c.client.targetsVersion(), 3u);
    EXPECT_NE(c.client.target("pad-1.3.0.mtp"), nullptr);
    // Taken after release 3 is trusted, so the next refresh has nothing to fetch that could
    // rightly change the state folder.
    const auto kept = filesIn(c.state);
    ASSERT_EQ(c.client.refresh(), std::nullopt);
    EXPECT_EQ(filesIn(c.state), kept);
}

TEST_P(FeedClient, FollowsRootsAndRecoversFromAFastForward) {
    {
        // Two new roots in a row, the second with other root and targets keys.
        Case c(caseName("two-roots"), GetParam());
        // Makes the client trust root 1 and release 2 before the rotations, so the later refresh
        // has to go from root 1 through 2 to 3.
        ASSERT_EQ(c.client.refresh(), std::nullopt);
        c.feed.rotate({{"root", {std::make_shared<feedtest::Key>(feedtest::Key::generate())}}});
        // Root 3 also replaces the targets keys, so the release below is accepted only if the
        // client judges targets by the keys of the last root and not by those it began with.
        c.feed.rotate({{"root", {std::make_shared<feedtest::Key>(feedtest::Key::generate())}},
                       {"targets",
                        {std::make_shared<feedtest::Key>(feedtest::Key::generate()),
                         std::make_shared<feedtest::Key>(feedtest::Key::generate())}}});
        c.feed.release();
        ASSERT_EQ(c.client.refresh(), std::nullopt);
        EXPECT_EQ(c.trustedVersion("root"), 3u);
        EXPECT_EQ(c.trustedVersion("targets"), 3u);
        // The first root given again (a user's --feed-root on each run) does
        // not take the client back before the rotations.
        EXPECT_EQ(isp::feed::installFirstRoot(c.state, c.feed.metadata("1.root.json")), std::nullopt);
        // Installing root 1 again reports success, so only a further refresh and the stored
        // version show that root 3 was kept.
        ASSERT_EQ(c.client.refresh(), std::nullopt);
        EXPECT_EQ(c.trustedVersion("root"), 3u);
    }
    {
        // The timestamp key was stolen and signed version 100, which the
        // client took; the vendor's new root names a new timestamp key, and
        // its timestamp starts again at 1.
        Case c(caseName("fast-forward"), GetParam());
        // The snapshot named is the one already published, so only the timestamp's version runs
        // ahead, from 2 to 100.
        c.feed.writeTimestamp(100, c.feed.later(), metaFile(c.feed.snapshotVersion, c.feed.lastSnapshot),
                              c.feed.keysOf("timestamp"));
        ASSERT_EQ(c.client.refresh(), std::nullopt);
        ASSERT_EQ(c.trustedVersion("timestamp"), 100u);
        c.feed.rotate({{"timestamp", {std::make_shared<feedtest::Key>(feedtest::Key::generate())}}});
        // The next release then writes timestamp 1. Against a trusted 100 that would be a
        // rollback; it is accepted here because the new root has replaced the timestamp key.
        c.feed.timestampVersion = 0;
        c.feed.release();
        ASSERT_EQ(c.client.refresh(), std::nullopt);
        EXPECT_EQ(c.trustedVersion("timestamp"), 1u);
        // Snapshot and targets were not reset, so the release takes targets from 2 to 3 as usual.
        EXPECT_EQ(c.client.targetsVersion(), 3u);
    }
}

// One row of the table below. The name is both the trace shown on failure and the case's folder,
// so it must be unique.
struct Attack {
    const char *name;
    std::function<void(TestFeed &)> publish;  // what the feed serves after the trusted release
    // The name as the refusal gives it: with its version in front for a snapshot, targets or a new
    // root being read, and without one for the timestamp and for an expired root.
    const char *file;                         // the document refused
    Check check;
};

// Each on top of release 2: timestamp, snapshot and targets version 2.
const Attack kAttacks[] = {
    {"timestamp-expired",
     [](TestFeed &f) { f.writeTimestamp(3, f.earlier(), metaFile(2, f.lastSnapshot), f.keysOf("timestamp")); },
     "timestamp.json", Check::Expired},
    {"snapshot-expired",
     [](TestFeed &f) {
         // Only the snapshot has expired. The timestamp over it is current and names these very
         // bytes, so the client gets as far as the snapshot before it refuses.
         auto s = f.writeSnapshot(3, f.earlier(), metaFile(2, f.lastTargets), f.keysOf("snapshot"));
         f.writeTimestamp(3, f.later(), metaFile(3, s), f.keysOf("timestamp"));
     },
     "3.snapshot.json", Check::Expired},
    {"targets-expired",
     [](TestFeed &f) {
         // Written from the bottom up, as each document names the bytes of the one below it:
         // targets, then snapshot, then timestamp. All but the expired targets must pass, or the
         // refusal would name another file.
         auto t = f.writeTargets(3, f.earlier(), f.keysOf("targets"));
         auto s = f.writeSnapshot(3, f.later(), metaFile(3, t), f.keysOf("snapshot"));
         f.writeTimestamp(3, f.later(), metaFile(3, s), f.keysOf("timestamp"));
     },
     "3.targets.json", Check::Expired},
    {"timestamp-rolled-back",
     [](TestFeed &f) { f.writeTimestamp(1, f.later(), metaFile(2, f.lastSnapshot), f.keysOf("timestamp")); },
     "timestamp.json", Check::Rollback},
    {"timestamp-names-an-older-snapshot",
     [](TestFeed &f) {
         // The timestamp itself is newer and rightly signed, and snapshot 1 is a real one. What is
         // refused is going from snapshot 2 back to 1, so the file blamed is the timestamp that
         // names it.
         f.writeTimestamp(3, f.later(), metaFile(1, feedtest::readFile(f.metadata("1.snapshot.json"))),
                          f.keysOf("timestamp"));
     },
     "timestamp.json", Check::Rollback},
    {"snapshot-names-older-targets",
     [](TestFeed &f) {
         // The same step back one level lower: snapshot 3 names the real targets 1 after the
         // trusted snapshot named 2.
         auto s = f.writeSnapshot(3, f.later(), metaFile(1, feedtest::readFile(f.metadata("1.targets.json"))),
                                  f.keysOf("snapshot"));
         f.writeTimestamp(3, f.later(), metaFile(3, s), f.keysOf("timestamp"));
     },
     "3.snapshot.json", Check::Rollback},
    {"mix-and-match",  // the snapshot names targets 3; the host serves version 2 under that name
     [](TestFeed &f) {
         feedtest::writeFile(f.metadata("3.targets.json"), f.lastTargets);
         // Names a version but no length or hashes. With those given, the old targets could be
         // refused by them first, and the version inside the document would not be what is tested.
         auto s = f.writeSnapshot(3, f.later(), isp::feed::Json{{"version", 3}}, f.keysOf("snapshot"));
         f.writeTimestamp(3, f.later(), metaFile(3, s), f.keysOf("timestamp"));
     },
     "3.targets.json", Check::Version},
    {"snapshot-longer-than-named",
     [](TestFeed &f) {
         auto s = f.writeSnapshot(3, f.later(), metaFile(2, f.lastTargets), f.keysOf("snapshot"));
         f.writeTimestamp(3, f.later(), metaFile(3, s), f.keysOf("timestamp"));
         // Begins with the very bytes the timestamp names and goes on for 1000 more, so the length
         // alone gives it away.
         feedtest::writeFile(f.metadata("3.snapshot.json"), s + std::string(1000, ' '));
     },
     "3.snapshot.json", Check::Length},
    {"snapshot-hash-differs",
     [](TestFeed &f) {
         auto s = f.writeSnapshot(3, f.later(), metaFile(2, f.lastTargets), f.keysOf("snapshot"));
         f.writeTimestamp(3, f.later(), metaFile(3, s), f.keysOf("timestamp"));
         // An older snapshot filled up with spaces to the length named, so that the length passes
         // and only the hash differs. The new snapshot must be no shorter than the old one, or the
         // unsigned subtraction wraps round.
         feedtest::writeFile(f.metadata("3.snapshot.json"),
                             f.lastSnapshot + std::string(s.size() - f.lastSnapshot.size(), ' '));
     },
     "3.snapshot.json", Check::Hashes},
    {"timestamp-without-end",
     [](TestFeed &f) {
         // No other document names the timestamp's length, so there is no listed length to break
         // and the refusal comes from the fetch itself. An endless target, which has a listed
         // length, is refused for Length instead.
         feedtest::writeFile(f.metadata("timestamp.json.endless"), "");
         feedtest::writeFile(f.metadata("timestamp.json"), std::string(4 << 20, ' '));
     },
     "timestamp.json", Check::Fetch},
    {"targets-below-threshold",
     [](TestFeed &f) {
         // One signature, by a key that is rightly the role's, and everything above it in order:
         // only the count falls short.
         auto t = f.writeTargets(3, f.later(), {f.keysOf("targets")[0]});
         auto s = f.writeSnapshot(3, f.later(), metaFile(3, t), f.keysOf("snapshot"));
         f.writeTimestamp(3, f.later(), metaFile(3, s), f.keysOf("timestamp"));
     },
     "3.targets.json", Check::Signatures},
    {"targets-signed-twice-by-one-key",
     [](TestFeed &f) {
         // Two signatures, but by the same key, which must count once.
         auto t = f.writeTargets(3, f.later(), {f.keysOf("targets")[0], f.keysOf("targets")[0]});
         auto s = f.writeSnapshot(3, f.later(), metaFile(3, t), f.keysOf("snapshot"));
         f.writeTimestamp(3, f.later(), metaFile(3, s), f.keysOf("timestamp"));
     },
     "3.targets.json", Check::Signatures},
    {"timestamp-by-the-snapshot-key",
     [](TestFeed &f) { f.writeTimestamp(3, f.later(), metaFile(2, f.lastSnapshot), f.keysOf("snapshot")); },
     "timestamp.json", Check::Signatures},
    {"root-skipping-a-version", [](TestFeed &f) { f.writeRoot(3, f.later(), "2.root.json", f.keysOf("root")); },
     "2.root.json", Check::Version},
    {"root-signed-by-its-new-key-alone",
     [](TestFeed &f) {
         // After rotate(), keysOf("root") gives the new key. Root 2 is then written again with
         // that key's signature only, so nothing ties it to the root the client trusts.
         f.rotate({{"root", {std::make_shared<feedtest::Key>(feedtest::Key::generate())}}});
         f.writeRoot(2, f.later(), "2.root.json", f.keysOf("root"));
     },
     "2.root.json", Check::Signatures},
    {"targets-under-keys-the-new-root-dropped",  // a new root, and no targets signed by its targets keys
     [](TestFeed &f) {
         // No release follows, so the feed still serves targets 2 signed by the old keys. The
         // client trusted that same file a moment ago and must judge it again under root 2.
         f.rotate({{"targets",
                    {std::make_shared<feedtest::Key>(feedtest::Key::generate()),
                     std::make_shared<feedtest::Key>(feedtest::Key::generate())}}});
     },
     "2.targets.json", Check::Signatures},
    {"root-expired",
     [](TestFeed &f) {
         // An empty rotation publishes root 2 with the keys unchanged. Writing it again with a
         // past expiry leaves the date as the only thing wrong.
         f.rotate({});
         f.writeRoot(2, f.earlier(), "2.root.json", f.keysOf("root"));
     },
     "root.json", Check::Expired},
};

TEST_P(FeedClient, RefusesEachAttackAndKeepsTheTrustedMetadata) {
    for (const Attack &attack : kAttacks) {
        SCOPED_TRACE(attack.name);
        Case c(caseName(attack.name), GetParam());
        // Trusts release 2 first: without it there would be no newer version for the rollback
        // cases to fall behind.
        ASSERT_EQ(c.client.refresh(), std::nullopt);
        const auto trusted = filesIn(c.state);
        attack.publish(c.feed);
        auto refused = c.client.refresh();
        ASSERT_TRUE(refused.has_value());
        EXPECT_EQ(refused->file, attack.file) << refused->text();
        EXPECT_EQ(refused->check, attack.check) << refused->text();
        // Compares the whole state folder. Where a good root 2 is followed by targets it does not
        // cover, that root must not have been stored either.
        EXPECT_EQ(filesIn(c.state), trusted);
        // The client's view in memory must stay at release 2 too, not only the files.
        EXPECT_EQ(c.client.targetsVersion(), 2u);
    }
}

// Unlike an Attack, these leave the metadata in order and properly signed, so refresh() succeeds
// and the refusal must come from fetchTarget().
struct BadTarget {
    const char *name;
    // Lists pad-1.2.0.mtp as the feed will serve it (its file already in
    // targets/ at path, bytes as given).
    std::function<void(TestFeed &, const std::string &path, const std::vector<std::uint8_t> &bytes)> publish;
    Check check;
};

const BadTarget kBadTargets[] = {
    {"length-differs",
     [](TestFeed &f, const std::string &, const std::vector<std::uint8_t> &bytes) {
         // The hash stays right and the listed length is one byte short, so the file served is one
         // byte longer than it may be.
         auto entry = isp::feed::firmwareEntry(bytes, 7, {1, 2, 0});
         entry["length"] = bytes.size() - 1;
         f.listTarget("pad-1.2.0.mtp", entry);
     },
     Check::Length},
    {"hash-differs",
     [](TestFeed &, const std::string &path, const std::vector<std::uint8_t> &bytes) {
         // As many bytes as listed, so the length passes and the hash has to catch the change.
         feedtest::writeFile(path, std::string(bytes.size(), 'x'));
     },
     Check::Hashes},
    {"served-without-end",
     [](TestFeed &, const std::string &path, const std::vector<std::uint8_t> &) {
         // The listing still gives the true length, and the fetch must stop there however much is
         // served.
         feedtest::writeFile(path + ".endless", "");
         feedtest::writeFile(path, std::string(4 << 20, ' '));
     },
     Check::Length},
    {"header-for-another-board",
     [](TestFeed &f, const std::string &, const std::vector<std::uint8_t> &bytes) {
         // Length and hash match the file. Only its own header, which says board 7 where the
         // listing says 8, shows the listing to be false.
         f.listTarget("pad-1.2.0.mtp", isp::feed::firmwareEntry(bytes, 8, {1, 2, 0}));
     },
     Check::Header},
    {"header-of-another-version",
     [](TestFeed &f, const std::string &, const std::vector<std::uint8_t> &bytes) {
         // The same with the version: 1.3.0 listed, 1.2.0 in the header.
         f.listTarget("pad-1.2.0.mtp", isp::feed::firmwareEntry(bytes, 7, {1, 3, 0}));
     },
     Check::Header},
};

TEST_P(FeedClient, RefusesATargetThatIsNotTheOneListed) {
    for (const BadTarget &bad : kBadTargets) {
        SCOPED_TRACE(bad.name);
        Case c(caseName(bad.name), GetParam());
        // Built from the values the constructor gave addFirmware(), as the file in targets/
        // carries its hash in its name. Other values here would point at a path the feed does not
        // serve.
        const std::string hash = isp::feed::firmwareEntry(c.firmware, 7, {1, 2, 0})["hashes"]["sha256"];
        bad.publish(c.feed, c.feed.folder() + "/targets/" + isp::feed::hashedName("pad-1.2.0.mtp", hash), c.firmware);
        // Comes after publish, so that the changed listing is signed and released like an honest
        // one.
        c.feed.release();
        ASSERT_EQ(c.client.refresh(), std::nullopt);
        auto got = c.client.fetchTarget(*c.client.target("pad-1.2.0.mtp"));
        ASSERT_TRUE(std::holds_alternative<isp::feed::Refusal>(got));
        EXPECT_EQ(std::get<isp::feed::Refusal>(got).check, bad.check) << std::get<isp::feed::Refusal>(got).text();
    }
}

// Runs each TEST_P once per transport and ends the test's name with Folder or Https instead of a
// number.
INSTANTIATE_TEST_SUITE_P(Served, FeedClient, ::testing::Values(Transport::Folder, Transport::Https),
                         [](const auto &info) { return info.param == Transport::Https ? "Https" : "Folder"; });

TEST(FeedFetch, RefusesAHostItCannotVerify) {
    // The system's CA store does not know the test's CA: no fetch, whatever
    // the host serves.
    const std::string root = feedtest::temporaryFolder("untrusted");
    feedtest::writeFile(root + "/a.txt", "a");
    {
        // The block ends the host before its folder is removed below.
        feedtest::HttpsHost host(root);
        ASSERT_TRUE(host.running());
        auto got = isp::feed::fetch(host.url() + "/a.txt", 16, {});
        ASSERT_TRUE(std::holds_alternative<isp::feed::FetchError>(got));
        EXPECT_EQ(std::get<isp::feed::FetchError>(got).kind, isp::feed::FetchError::Failed);
        // The same URL with the right CA gives the file, which shows that the failure above came
        // from the certificate and not from a wrong port or path.
        isp::feed::FetchOptions trusting;
        trusting.caFile = host.caFile();
        EXPECT_EQ(std::get<std::vector<std::uint8_t>>(isp::feed::fetch(host.url() + "/a.txt", 16, trusting)),
                  std::vector<std::uint8_t>{'a'});
    }
    fs::remove_all(root);
}

}  // namespace
