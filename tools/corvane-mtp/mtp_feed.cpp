/*
 * Carries out the feed commands on a folder that holds a release feed. feedCommand parses the line
 * and picks the command: create makes a new feed, add, timestamp and rotate work on a Repository
 * opened from the folder, and verify reads the folder through a Client as a user's machine would.
 * Key files are opened into Keys, whose signers() lends them to the library for signing. The
 * helpers report a refusal as a text, which refuse() prints and turns into status 1, while a wrong
 * command line goes to usageError.
 */
#include "tools/corvane-mtp/mtp_feed.h"

#include <cstdio>
#include <filesystem>
#include <memory>

#include "feed/client.h"
#include "feed/mtp_header.h"
#include "feed/repository.h"
#include "program/command_line.h"
#include "protocol/input_file.h"
#include "protocol/mtp_file.h"
#include "tools/corvane-mtp/secret_key_file.h"

namespace tools {
namespace {

namespace cmdline = program::cmdline;
using Arg = cmdline::Option::Argument;
using Key = isp::ed25519::SecretKey;

// The role options are named ROLE-key, and create() builds those names from kRoles, so a role's
// option and its entry there must be spelled alike. Some options change meaning with the command:
// --threshold is ROLE=N for create and a bare N for rotate.
const cmdline::Program kFeed{
    "corvane-mtp feed",
    "create FEED --root-key K... --targets-key K... --snapshot-key K... --timestamp-key K...\n"
    "  or:  corvane-mtp feed add FEED [FILE.mtp]... --targets-key K... --snapshot-key K... --timestamp-key K...\n"
    "  or:  corvane-mtp feed timestamp FEED --timestamp-key K...\n"
    "  or:  corvane-mtp feed rotate FEED ROLE --key K... [--threshold N] --root-key K...\n"
    "  or:  corvane-mtp feed verify FEED [--feed-root FILE]",
    "Publish a release feed in the folder FEED, in The Update Framework's form\n"
    "(metadata/ and targets/), to be served as it is by any static host. Keys are\n"
    "corvane key files (corvane-mtp keygen); a sealed one is opened with the\n"
    "passphrase of --passphrase-file or the terminal. Signing needs secret keys\n"
    "(NAME.key); the keys a role lists may be given as public keys (NAME.pub).\n"
    "docs/feed.md says how to set one up.",
    {
        {"root-key", 0, Arg::Required, "FILE", "create: a root key (repeat for each); rotate: a root key to sign with"},
        {"targets-key", 0, Arg::Required, "FILE", "create: a targets key; add: one to sign with"},
        {"snapshot-key", 0, Arg::Required, "FILE", "create: a snapshot key; add: one to sign with"},
        {"timestamp-key", 0, Arg::Required, "FILE", "create: a timestamp key; add, timestamp: one to sign with"},
        {"threshold", 0, Arg::Required, "ROLE=N", "create: how many of ROLE's keys must sign (default 1); rotate: N"},
        {"expires", 0, Arg::Required, "ROLE=DAYS",
         "create: how long ROLE's documents hold (root 365, targets 90, snapshot 90, timestamp 7)"},
        {"key", 'k', Arg::Required, "FILE", "rotate: a key of the role's new set (repeat for each)"},
        {"feed-root", 0, Arg::Required, "FILE", "verify: the root to start from (default: FEED's 1.root.json)"},
        {"passphrase-file", 0, Arg::Required, "FILE", "the passphrase of the sealed keys, its first line"},
        {"quiet", 'q', Arg::None, nullptr, "print nothing but errors"},
    },
    {},
    "Exit status:\n"
    "  0  done; verify: the feed reads as a client reads it, every target checked\n"
    "  1  refused, or the feed does not verify\n"
    "  2  the command line was wrong\n"};

// Returns the status so that a caller can print the reason and leave in one statement.
int refuse(const std::string &why) {
    std::fprintf(stderr, "corvane-mtp feed: %s\n", why.c_str());
    return 1;
}

// Both the list of roles that create() fills in and the set of names that roleNumbers() accepts.
const char *const kRoles[] = {"root", "timestamp", "snapshot", "targets"};

// The secret keys the option names, opened; nullptr and why when one is not.
struct Keys {
    // Held by pointer so that a key keeps its address while the vector grows, and is freed with
    // this object.
    std::vector<std::unique_ptr<Key>> owned;
    // Lends plain pointers into owned: the Keys object must outlive the use of the list, and a key
    // opened later is not in a list made before.
    isp::feed::Signers signers() const {
        isp::feed::Signers out;
        for (const auto &key : owned) out.push_back(key.get());
        return out;
    }
};

// Opens the files in the order given and stops at the first that fails, with its reason; the keys
// opened until then stay in out. The one passphrase file serves all of them. An option that was
// not given is no error here: out stays empty, and the signing call receives an empty list.
std::optional<std::string> openKeys(const cmdline::Parsed &args, const std::string &option, Keys &out) {
    for (const auto &path : args.values(option)) {
        auto key = readSecretKey(path, args.last("passphrase-file"));
        if (auto *why = std::get_if<std::string>(&key)) return *why;
        out.owned.push_back(std::make_unique<Key>(std::get<Key>(key)));
    }
    return std::nullopt;
}

// Works as openKeys does, but collects public keys, which need no passphrase.
std::optional<std::string> publicKeys(const std::vector<std::string> &paths, std::vector<isp::mtp::PublicKey> &out) {
    for (const auto &path : paths) {
        auto key = readPublicKey(path);
        if (auto *why = std::get_if<std::string>(&key)) return *why;
        out.push_back(std::get<isp::mtp::PublicKey>(key));
    }
    return std::nullopt;
}

// "ROLE=N" values into map (each ROLE one of the four).
void roleNumbers(const cmdline::Parsed &args, const std::string &option, std::map<std::string, unsigned> &map) {
    for (const auto &value : args.values(option)) {
        const auto eq = value.find('=');
        const std::string role = value.substr(0, eq);
        // A missing '=' is tested first, since the later tests count from it. The length test
        // leaves at most five digits, so stoul cannot overflow: "root=12345" has size 10 and '='
        // at 4, and 10 - 4 = 6 passes, while a sixth digit makes 7 and is refused.
        if (eq == std::string::npos || std::find(std::begin(kRoles), std::end(kRoles), role) == std::end(kRoles) ||
            value.size() == eq + 1 || value.find_first_not_of("0123456789", eq + 1) != std::string::npos ||
            value.size() - eq > 6)
            cmdline::usageError(
                kFeed, "--" + option + " " + value + ": not ROLE=N (ROLE root, timestamp, snapshot or targets)");
        // A role given twice keeps its last number.
        map[role] = static_cast<unsigned>(std::stoul(value.substr(eq + 1)));
    }
}

// Gathers a key set and threshold for each of the four roles, then has the first root signed.
// --root-key is read twice: for the public keys the root role lists, and for the secret keys that
// sign. The other roles' keys are only listed here, so their secret halves are not opened.
int create(const std::string &folder, const cmdline::Parsed &args) {
    std::map<std::string, unsigned> thresholds;
    roleNumbers(args, "threshold", thresholds);
    isp::feed::Expiries expiries;
    // Only the roles named by --expires are written; the others keep what Expiries starts with.
    roleNumbers(args, "expires", expiries.days);
    std::map<std::string, isp::feed::RoleSpec> roles;
    for (const char *role : kRoles) {
        auto &spec = roles[role];
        if (auto why = publicKeys(args.values(std::string(role) + "-key"), spec.keys)) return refuse(*why);
        // count() is asked first because operator[] would add a missing role with a threshold of
        // 0.
        spec.threshold = thresholds.count(role) ? thresholds[role] : 1;
    }
    Keys rootKeys;
    if (auto why = openKeys(args, "root-key", rootKeys)) return refuse(*why);
    if (auto why = isp::feed::createFeed(folder, roles, expiries, rootKeys.signers())) return refuse(*why);
    if (!args.has("quiet"))
        std::printf("%s: a feed, root version 1 (%s/metadata/1.root.json: the root its clients start from)\n",
                    folder.c_str(), folder.c_str());
    return 0;
}

// Reads all the files before opening a key, so an unreadable file is refused before a passphrase
// is needed. With no paths, files stays empty and repo.add is still called, to sign with the keys
// given.
int add(isp::feed::Repository &repo, const std::vector<std::string> &paths, const cmdline::Parsed &args) {
    std::vector<isp::feed::Repository::File> files;
    for (const auto &path : paths) {
        // The size limit is that of a firmware file, so a larger one is refused on reading.
        auto read = isp::readInputFile(path, isp::mtp::kMaxFile);
        if (auto *why = std::get_if<std::string>(&read)) return refuse(*why);
        // A target is named by the last part of its path: "build/fw.mtp" is passed on as "fw.mtp".
        files.push_back({std::filesystem::path(path).filename(), std::move(std::get<std::vector<std::uint8_t>>(read))});
    }
    Keys targets, snapshot, timestamp;
    // Each option fills its own set, so a key given for one role does not sign for another unless
    // it is named there too.
    for (auto [option, keys] : {std::pair{"targets-key", &targets}, std::pair{"snapshot-key", &snapshot},
                                std::pair{"timestamp-key", &timestamp}})
        if (auto why = openKeys(args, option, *keys)) return refuse(*why);
    if (auto why = repo.add(files, targets.signers(), snapshot.signers(), timestamp.signers())) return refuse(*why);
    // targets() is dereferenced only after add has succeeded.
    if (!args.has("quiet"))
        std::printf("targets version %llu: %zu targets\n", static_cast<unsigned long long>(repo.targets()->version),
                    repo.targets()->targets.size());
    return 0;
}

// The root keys sign, not the role's own, because the list of each role's keys is kept in the root
// document. The new set is given as public keys, and --key must name all of it.
int rotate(isp::feed::Repository &repo, const std::string &role, const cmdline::Parsed &args) {
    isp::feed::RoleSpec spec;
    if (auto why = publicKeys(args.values("key"), spec.keys)) return refuse(*why);
    if (spec.keys.empty()) cmdline::usageError(kFeed, "rotate needs the role's new keys (--key FILE, each)");
    if (auto t = args.last("threshold")) {
        // Five digits at most, so stoul can neither throw nor overflow. Without --threshold the
        // value RoleSpec starts with is kept.
        if (t->empty() || t->find_first_not_of("0123456789") != std::string::npos || t->size() > 5)
            cmdline::usageError(kFeed, "--threshold " + *t + ": not a number");
        spec.threshold = std::stoul(*t);
    }
    Keys rootKeys;
    if (auto why = openKeys(args, "root-key", rootKeys)) return refuse(*why);
    if (auto why = repo.rotate(role, spec, rootKeys.signers())) return refuse(*why);
    if (!args.has("quiet"))
        std::printf("root version %llu: new %s keys; sign the %s role with them next\n",
                    static_cast<unsigned long long>(repo.root().version), role.c_str(), role.c_str());
    return 0;
}

// Plays a new client: an empty state folder, a first root, a refresh, then a fetch of each target.
// The first refusal ends it.
int verify(const std::string &folder, const cmdline::Parsed &args) {
    // By default the feed's own first root is the start, which shows that the feed agrees with
    // itself; --feed-root checks it against a root obtained elsewhere.
    const std::string feedRoot = args.last("feed-root").value_or(folder + "/metadata/1.root.json");
    std::string state = (std::filesystem::temp_directory_path() / "corvane-feed-verify-XXXXXX").string();
    // mkdtemp replaces the X's inside state itself, so from here on state holds the real name. The
    // copy in removal must be taken after this.
    if (!::mkdtemp(state.data())) return refuse("cannot make a folder for the trusted metadata");
    // Removes the folder on every return below. It is declared before client, so client is
    // destroyed first, while its folder still exists.
    struct Remove {
        std::string path;
        ~Remove() { std::filesystem::remove_all(path); }
    } removal{state};
    if (auto why = isp::feed::installFirstRoot(state, feedRoot)) return refuse(*why);
    const auto absolute = std::filesystem::absolute(folder).string();
    isp::feed::Client client(isp::feed::feedAt("file://" + absolute), state, isp::feed::parseHeader);
    // The target list is read only after the metadata has been refreshed.
    if (auto refused = client.refresh()) return refuse("does not verify: " + refused->text());
    for (const auto &target : client.targets()) {
        // The fetched content is not kept; only a refusal matters.
        auto got = client.fetchTarget(target);
        if (auto *refused = std::get_if<isp::feed::Refusal>(&got)) return refuse("does not verify: " + refused->text());
        if (!args.has("quiet"))
            std::printf("%s: board %s, version %s: checked\n", target.name.c_str(),
                        target.board ? std::to_string(*target.board).c_str() : "-",
                        target.version ? isp::versionText(*target.version).c_str() : "-");
    }
    if (!args.has("quiet"))
        std::printf("%s: verifies: targets version %llu, %zu targets\n", folder.c_str(),
                    static_cast<unsigned long long>(client.targetsVersion()), client.targets().size());
    return 0;
}

}  // namespace

// create and verify are handled before the folder is opened as a Repository: for create there is
// no feed yet, and verify has to see it as a client does. The remaining commands share the opened
// one.
int feedCommand(int argc, char **argv) {
    auto args = cmdline::parse(kFeed, argc, argv);
    if (args.operands.size() < 2)
        cmdline::usageError(kFeed, "give a command (create, add, timestamp, rotate, verify) and FEED");
    const std::string &command = args.operands[0];
    const std::string &folder = args.operands[1];
    if (command == "create") {
        if (args.operands.size() != 2) cmdline::usageError(kFeed, "create takes one FEED");
        return create(folder, args);
    }
    if (command == "verify") {
        if (args.operands.size() != 2) cmdline::usageError(kFeed, "verify takes one FEED");
        return verify(folder, args);
    }
    // Tested before the open, so a mistyped command is a usage error even when the folder cannot
    // be read.
    if (command != "add" && command != "timestamp" && command != "rotate")
        cmdline::usageError(kFeed, "unknown command " + command);
    auto opened = isp::feed::Repository::open(folder);
    if (auto *why = std::get_if<std::string>(&opened)) return refuse(*why);
    // A reference into opened, which must stay alive until the command returns.
    auto &repo = std::get<isp::feed::Repository>(opened);
    // The files start at the third operand: "add FEED a.mtp b.mtp" passes {a.mtp, b.mtp}, and "add
    // FEED" an empty list.
    if (command == "add") return add(repo, {args.operands.begin() + 2, args.operands.end()}, args);
    if (command == "rotate") {
        if (args.operands.size() != 3) cmdline::usageError(kFeed, "rotate takes FEED and one ROLE");
        return rotate(repo, args.operands[2], args);
    }
    // Only timestamp is left here. It opens the timestamp keys alone, so the other roles' secret
    // keys need not be at hand.
    if (args.operands.size() != 2) cmdline::usageError(kFeed, "timestamp takes one FEED");
    Keys keys;
    if (auto why = openKeys(args, "timestamp-key", keys)) return refuse(*why);
    if (auto why = repo.refreshTimestamp(keys.signers())) return refuse(*why);
    if (!args.has("quiet")) std::printf("%s: timestamp signed again\n", folder.c_str());
    return 0;
}

}  // namespace tools
