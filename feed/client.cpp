/*
 * Brings a feed's signed metadata up to date and fetches the files it lists. Client::refresh()
 * loads the saved state and gives a copy to a Refresh, whose four steps run in the order root,
 * timestamp, snapshot, targets, each reading what the ones before it put in state_. A step reports
 * failure by returning a Refusal, which ends the run before anything is saved or adopted.
 * Client::fetchTarget() then works from the Target it is given, and from the adopted root for the
 * file's name on the server.
 */
#include "feed/client.h"

#include <ctime>
#include <set>
#include <sodium.h>

#include "protocol/mtp_file.h"  // kMaxFile: the format's bound, no parser
#include "protocol/sha256.h"

namespace isp::feed {
namespace {

using Bytes = std::vector<std::uint8_t>;

std::string asText(const Bytes &bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string sha512Hex(std::span<const std::uint8_t> bytes) {
    unsigned char digest[crypto_hash_sha512_BYTES];
    crypto_hash_sha512(digest, bytes.data(), bytes.size());
    return hex(std::span<const std::uint8_t>(digest, sizeof digest));
}

// Every hash listed that we can compute must agree; sha256 or sha512 is
// needed among them when any are listed.
std::optional<std::string> checkHashes(const Hashes &hashes, std::span<const std::uint8_t> bytes) {
    // Tells a list with no usable hash from an empty one. A good sha512 beside an unknown name
    // passes, an unknown name alone is refused, and an empty list passes, leaving the caller's
    // other checks to decide.
    bool checked = false;
    for (const auto &[name, expected] : hashes) {
        std::string got;
        if (name == "sha256") got = hex(sha256(bytes));
        else if (name == "sha512") got = sha512Hex(bytes);
        else continue;
        checked = true;
        // Compared as text, so the listed digest must be written just as hex() writes it.
        if (got != expected) return name + " is " + got + ", not the " + expected + " listed";
    }
    if (!checked && !hashes.empty()) return std::string("none of its listed hashes is sha256 or sha512");
    return std::nullopt;
}

// nullopt when the document is still signed by a threshold of root's keys for role.
std::optional<std::string> stillSigned(const std::string &text, const Root &root, const char *role) {
    // Parses the kept text again, because a signature check needs the whole signed document and
    // not just the role read from it. The result is a reason for failure, so a caller that tests
    // it as true is asking whether the signatures no longer hold.
    auto doc = parseSigned(text);
    if (auto *why = std::get_if<std::string>(&doc)) return *why;
    return checkSignatures(std::get<Signed>(doc), root, role);
}

// Returned as a set so that a reordered or repeated key id does not count as a change of keys. The
// role must be present in root.roles, as at() throws otherwise.
std::set<std::string> keysOf(const Root &root, const char *role) {
    const auto &ids = root.roles.at(role).keyids;
    return {ids.begin(), ids.end()};
}

// One refresh's work on a copy of the trusted state.
class Refresh {
public:
    // The state is taken by value, so a refused run leaves the caller's untouched, while place and
    // options are held by reference and must outlive this object. The clock is read once, so that
    // all the expiries of one refresh are judged against the same moment.
    Refresh(const FeedPlace &place, const FetchOptions &options, TrustedState state)
        : place_(place), options_(options), state_(std::move(state)), now_(std::time(nullptr)) {}

    // The order matters: updateSnapshot() dereferences the timestamp and updateTargets() the
    // snapshot, and both are sure to be set only once the step before has succeeded.
    std::optional<Refusal> run() {
        if (auto r = updateRoot()) return r;
        if (auto r = updateTimestamp()) return r;
        if (auto r = updateSnapshot()) return r;
        return updateTargets();
    }
    TrustedState &state() { return state_; }

private:
    // The document name, fetched within bound and, where the role above
    // gives them, checked for its length and hashes.
    std::variant<Bytes, Refusal> fetchDocument(const std::string &name, std::size_t bound, const MetaFile *named) {
        // A length stated by the role above takes the place of the general bound, so the fetch
        // stops as soon as the file outgrows it.
        if (named && named->length) bound = static_cast<std::size_t>(*named->length);
        auto got = fetch(place_.metadataUrl + "/" + name, bound, options_);
        if (auto *error = std::get_if<FetchError>(&got)) {
            const bool stated = named && named->length;
            // The same error from fetch() has two meanings: past a stated length the file
            // contradicts the role above (Length), while past the general bound it was merely not
            // fetched (Fetch).
            if (error->kind == FetchError::TooLong && stated)
                return Refusal{name, Check::Length,
                               "longer than the " + std::to_string(bound) + " bytes the role above names"};
            return Refusal{name, Check::Fetch, error->reason};
        }
        auto &bytes = std::get<Bytes>(got);
        // The fetch stops only files that are too long. One that is too short, say 900 bytes where
        // 1000 are named, is caught here.
        if (named && named->length && bytes.size() != *named->length)
            return Refusal{
                name, Check::Length,
                std::to_string(bytes.size()) + " bytes, not the " + std::to_string(*named->length) + " named"};
        if (named)
            if (auto why = checkHashes(named->hashes, bytes)) return Refusal{name, Check::Hashes, *why};
        // The move is spelled out because bytes is a reference into got, which a plain return
        // would copy.
        return std::move(bytes);
    }

    // The document's signed part, parsed as Role and signed by a threshold
    // of root's keys for role.
    template <typename Role, typename Parse>
    std::variant<Kept<Role>, Refusal> signedRole(const std::string &name, Bytes bytes, const Root &root,
                                                 const char *role, Parse parse) {
        // The text is kept exactly as it came, since stillSigned() may have to verify it again
        // under a later root.
        std::string text = asText(bytes);
        auto doc = parseSigned(text);
        if (auto *why = std::get_if<std::string>(&doc)) return Refusal{name, Check::Form, *why};
        auto parsed = parse(std::get<Signed>(doc).body);
        if (auto *why = std::get_if<std::string>(&parsed)) return Refusal{name, Check::Form, *why};
        // Parsing comes first, so a malformed document is refused as Form even if its signatures
        // are bad too. The parsed role leaves this method only after the signatures have passed.
        if (auto why = checkSignatures(std::get<Signed>(doc), root, role))
            return Refusal{name, Check::Signatures, *why};
        return Kept<Role>{std::move(text), std::move(std::get<Role>(parsed))};
    }

    std::optional<Refusal> expired(const std::string &name, const Common &role) const {
        // Strictly later: a role that expires at the very second of now_ is already refused.
        if (role.expires > now_) return std::nullopt;
        return Refusal{name, Check::Expired, "its expiry, " + timeText(role.expires) + ", has passed"};
    }

    std::optional<Refusal> updateRoot() {
        // A copy, not a reference, because the loop replaces state_.root and the starting keys are
        // needed after it for the comparison.
        const Root first = state_.root.role;
        for (std::uint64_t step = 0;; ++step) {
            const std::uint64_t next = state_.root.role.version + 1;
            const std::string name = std::to_string(next) + ".root.json";
            // Tested before the fetch. With version 1 trusted, steps 0 to 1023 try versions 2 to
            // 1025, and step 1024 refuses at 1026 without asking the feed for it.
            if (step == kMaxRootSteps) return Refusal{name, Check::Version, "more new roots than one refresh follows"};
            auto got = fetch(place_.metadataUrl + "/" + name, kMaxRoot, options_);
            if (auto *error = std::get_if<FetchError>(&got)) {
                // No next root: the chain ends here. Any other failure is a
                // refusal, as a feed that hides its next root must not look current.
                if (error->kind == FetchError::NotFound) break;
                return Refusal{name, Check::Fetch, error->reason};
            }
            // Signed by the old root's keys, then by its own.
            auto signedByOld = signedRole<Root>(name, std::get<Bytes>(got), state_.root.role, "root", parseRoot);
            if (auto *refused = std::get_if<Refusal>(&signedByOld)) return *refused;
            auto &candidate = std::get<Kept<Root>>(signedByOld);
            // The keys now come from the candidate itself, so a new root whose own keys have not
            // signed it cannot take over. The first call was given a copy of the bytes because
            // they are needed again here.
            auto signedByNew = signedRole<Root>(name, std::get<Bytes>(got), candidate.role, "root", parseRoot);
            if (auto *refused = std::get_if<Refusal>(&signedByNew)) {
                refused->reason += " (its own)";
                return *refused;
            }
            // The file name alone proves nothing: a 5.root.json that says version 7 inside is
            // refused, so the chain moves on by exactly one each time.
            if (candidate.role.version != next)
                return Refusal{name, Check::Version,
                               "version " + std::to_string(candidate.role.version) + ", not " + std::to_string(next)};
            // From here on this root's keys judge the next one. Only the working copy changes, so
            // a refusal further on still discards it.
            state_.root = std::move(candidate);
        }
        // Only the last root of the chain has its expiry checked. The ones passed on the way may
        // have expired, which lets a client that was away for long catch up.
        if (auto r = expired("root.json", state_.root.role)) return r;
        // New timestamp or snapshot keys: the old keys may have signed
        // versions far ahead (a fast-forward), which must not block the new.
        const Root &now = state_.root.role;
        // Compares the root from before the loop with the one after it, not each step. A change to
        // either role's keys drops both documents, so the rollback checks that follow find no old
        // version to compare with.
        if (keysOf(first, "timestamp") != keysOf(now, "timestamp") ||
            keysOf(first, "snapshot") != keysOf(now, "snapshot")) {
            state_.timestamp.reset();
            state_.snapshot.reset();
        }
        // Targets the new root's targets keys did not sign are trusted no
        // more, though the snapshot still names their version.
        if (state_.targets && stillSigned(state_.targets->text, now, "targets")) state_.targets.reset();
        return std::nullopt;
    }

    std::optional<Refusal> updateTimestamp() {
        const std::string name = "timestamp.json";
        // No role stands above the timestamp, hence the nullptr: its size is limited only by
        // kMaxTimestamp, and its signatures, versions and expiry are what is left to check.
        auto got = fetchDocument(name, kMaxTimestamp, nullptr);
        if (auto *refused = std::get_if<Refusal>(&got)) return *refused;
        auto kept =
            signedRole<Timestamp>(name, std::move(std::get<Bytes>(got)), state_.root.role, "timestamp", parseTimestamp);
        if (auto *refused = std::get_if<Refusal>(&kept)) return *refused;
        auto &fresh = std::get<Kept<Timestamp>>(kept);
        // Skipped when nothing is trusted yet or updateRoot() dropped it. An equal version passes,
        // since a feed with no news serves the same file again: with 7 trusted, 7 is accepted and
        // 6 refused.
        if (const auto &old = state_.timestamp) {
            if (fresh.role.version < old->role.version)
                return Refusal{name, Check::Rollback,
                               "version " + std::to_string(fresh.role.version) + " is below the trusted " +
                                   std::to_string(old->role.version)};
            // A newer timestamp must not lead back to an older snapshot: version 8 naming snapshot
            // 4 is refused when the trusted one names 5.
            if (fresh.role.snapshot.version < old->role.snapshot.version)
                return Refusal{name, Check::Rollback,
                               "it names snapshot version " + std::to_string(fresh.role.snapshot.version) +
                                   ", below the trusted " + std::to_string(old->role.snapshot.version)};
        }
        // Expiry comes after the rollback checks, so an old timestamp served again is reported as
        // a rollback even when it has expired as well.
        if (auto r = expired(name, fresh.role)) return r;
        state_.timestamp = std::move(fresh);
        return std::nullopt;
    }

    std::optional<Refusal> updateSnapshot() {
        // A reference into state_.timestamp, which stays valid because this step replaces only
        // state_.snapshot.
        const MetaFile &named = state_.timestamp->role.snapshot;
        // With consistent snapshots the version is part of the file name, so version 12 is fetched
        // as 12.snapshot.json.
        const std::string name =
            state_.root.role.consistentSnapshot ? std::to_string(named.version) + ".snapshot.json" : "snapshot.json";
        // The trusted snapshot is the one named: nothing to fetch.
        if (state_.snapshot && state_.snapshot->role.version == named.version)
            return expired(name, state_.snapshot->role);
        auto got = fetchDocument(name, kMaxMetadata, &named);
        if (auto *refused = std::get_if<Refusal>(&got)) return *refused;
        auto kept =
            signedRole<Snapshot>(name, std::move(std::get<Bytes>(got)), state_.root.role, "snapshot", parseSnapshot);
        if (auto *refused = std::get_if<Refusal>(&kept)) return *refused;
        auto &fresh = std::get<Kept<Snapshot>>(kept);
        // Needed besides the length and hashes, which the timestamp may leave out: without it
        // another validly signed snapshot could stand in for the one named.
        if (fresh.role.version != named.version)
            return Refusal{name, Check::Version,
                           "version " + std::to_string(fresh.role.version) + ", not the " +
                               std::to_string(named.version) + " timestamp.json names"};
        if (const auto &old = state_.snapshot) {
            // Goes through the old list, so each file the trusted snapshot named must still be
            // there at the same version or a higher one. Files that are new in the fresh snapshot
            // pass without comparison.
            for (const auto &[file, meta] : old->role.meta) {
                auto now = fresh.role.meta.find(file);
                if (now == fresh.role.meta.end()) return Refusal{name, Check::Rollback, "it no longer names " + file};
                if (now->second.version < meta.version)
                    return Refusal{name, Check::Rollback,
                                   "it names " + file + " version " + std::to_string(now->second.version) +
                                       ", below the trusted " + std::to_string(meta.version)};
            }
        }
        if (auto r = expired(name, fresh.role)) return r;
        state_.snapshot = std::move(fresh);
        return std::nullopt;
    }

    std::optional<Refusal> updateTargets() {
        // at() throws when the entry is missing, so this step depends on a snapshot that names
        // targets.json.
        const MetaFile &named = state_.snapshot->role.meta.at("targets.json");
        const std::string name =
            state_.root.role.consistentSnapshot ? std::to_string(named.version) + ".targets.json" : "targets.json";
        // An unchanged version saves the fetch but not the expiry check, as time may have run out
        // since it was stored. If updateRoot() dropped the targets, the same version is fetched
        // again and checked against the new keys.
        if (state_.targets && state_.targets->role.version == named.version) return expired(name, state_.targets->role);
        auto got = fetchDocument(name, kMaxMetadata, &named);
        if (auto *refused = std::get_if<Refusal>(&got)) return *refused;
        auto kept =
            signedRole<Targets>(name, std::move(std::get<Bytes>(got)), state_.root.role, "targets", parseTargets);
        if (auto *refused = std::get_if<Refusal>(&kept)) return *refused;
        auto &fresh = std::get<Kept<Targets>>(kept);
        // There is no comparison with the old targets here: updateSnapshot() compares the version
        // named for targets.json with that of the trusted snapshot, when there is one.
        if (fresh.role.version != named.version)
            return Refusal{name, Check::Version,
                           "version " + std::to_string(fresh.role.version) + ", not the " +
                               std::to_string(named.version) + " the snapshot names"};
        if (auto r = expired(name, fresh.role)) return r;
        state_.targets = std::move(fresh);
        return std::nullopt;
    }

    const FeedPlace &place_;
    const FetchOptions &options_;
    TrustedState state_;
    std::time_t now_;
};

}  // namespace

FeedPlace feedAt(const std::string &url) {
    // Trailing slashes are cut so that the joined paths have just one: both feed and feed// give
    // feed/metadata and feed/targets.
    std::string base = url;
    while (!base.empty() && base.back() == '/') base.pop_back();
    return {base + "/metadata", base + "/targets"};
}

const char *checkName(Check check) {
    switch (check) {
    case Check::Fetch: return "fetch";
    case Check::Form: return "form";
    case Check::Signatures: return "signatures";
    case Check::Rollback: return "rollback";
    case Check::Version: return "version";
    case Check::Expired: return "expired";
    case Check::Length: return "length";
    case Check::Hashes: return "hashes";
    case Check::Header: return "header";
    case Check::State: return "trusted metadata";
    }
    // Reached only by a value that is none of the enumerators. With no default in the switch,
    // compilers can warn when a new Check has no name here.
    return "?";
}

std::string Refusal::text() const { return file + ": " + checkName(check) + ": " + reason; }

Client::Client(FeedPlace place, std::string stateFolder, ReadHeader readHeader, FetchOptions options)
    : place_(std::move(place)),
      folder_(std::move(stateFolder)),
      readHeader_(std::move(readHeader)),
      options_(std::move(options)) {}

std::optional<Refusal> Client::refresh() {
    // Starts from the folder each time, not from state_, so what an earlier refresh or another
    // Client saved there is what gets updated.
    auto loaded = loadTrustedState(folder_);
    if (auto *why = std::get_if<std::string>(&loaded)) return Refusal{folder_, Check::State, *why};
    const TrustedState &before = std::get<TrustedState>(loaded);
    Refresh work(place_, options_, before);
    if (auto refused = work.run()) return refused;
    // Saving comes before adopting: if it fails, state_ still holds the result of the last
    // successful refresh, and targets() goes on answering from that.
    if (auto why = saveTrustedState(folder_, before, work.state())) return Refusal{folder_, Check::State, *why};
    state_ = std::move(work.state());
    return std::nullopt;
}

const std::vector<Target> &Client::targets() const {
    // Static, so that the reference returned stays valid when there is no state to point into.
    static const std::vector<Target> none;
    return state_ && state_->targets ? state_->targets->role.targets : none;
}

const Target *Client::target(const std::string &name) const {
    // The pointer returned points into state_, so it must not be used after a later refresh(),
    // which replaces the list. If a name occurs twice, the first entry wins.
    for (const auto &t : targets())
        if (t.name == name) return &t;
    return nullptr;
}

std::uint64_t Client::targetsVersion() const { return state_ && state_->targets ? state_->targets->role.version : 0; }

std::variant<std::vector<std::uint8_t>, Refusal> Client::fetchTarget(const Target &target) const {
    // Firmware is never longer than the largest .mtp file, whatever a feed says.
    if ((target.board || target.version) && target.length > mtp::kMaxFile)
        return Refusal{target.name, Check::Length,
                       std::to_string(target.length) + " bytes listed, more than any firmware file has"};
    const bool consistent = state_ && state_->root.role.consistentSnapshot;
    // With consistent snapshots the name is built from the sha256, so a target that lists only a
    // sha512 makes at() throw here. Refusals still use the plain target name.
    const std::string file = consistent ? hashedName(target.name, target.hashes.at("sha256")) : target.name;
    // The listed length serves as the bound, so a longer file ends the fetch early and a shorter
    // one is left to the size check below.
    auto got = fetch(place_.targetsUrl + "/" + file, static_cast<std::size_t>(target.length), options_);
    if (auto *error = std::get_if<FetchError>(&got)) {
        if (error->kind == FetchError::TooLong)
            return Refusal{target.name, Check::Length,
                           "longer than the " + std::to_string(target.length) + " bytes the targets role names"};
        return Refusal{target.name, Check::Fetch, error->reason};
    }
    auto &bytes = std::get<Bytes>(got);
    if (bytes.size() != target.length)
        return Refusal{target.name, Check::Length,
                       std::to_string(bytes.size()) + " bytes, not the " + std::to_string(target.length) + " named"};
    if (auto why = checkHashes(target.hashes, bytes)) return Refusal{target.name, Check::Hashes, *why};
    // Either field is enough to call for the header check. A target with a board but no version is
    // thus refused by checkFirmwareHeader() and not passed as an ordinary file.
    if (target.board || target.version)
        if (auto why = checkFirmwareHeader(target, bytes, readHeader_)) return Refusal{target.name, Check::Header, *why};
    return std::move(bytes);
}

std::optional<std::string> checkFirmwareHeader(const Target &target, std::span<const std::uint8_t> file,
                                               const ReadHeader &readHeader) {
    std::string why;
    // Calling an empty std::function throws, so a missing reader is tested for first and becomes a
    // refusal with its own reason.
    const auto header = readHeader ? readHeader(file, why) : std::nullopt;
    if (!header) return "not a firmware file: " + (readHeader ? why : std::string("no reader of headers was given"));
    if (!target.board || !target.version) return std::string("its custom names no board or no version");
    if (header->board != *target.board)
        return "its header is for board " + std::to_string(header->board) + ", the feed says board " +
               std::to_string(*target.board);
    // A header without a version never matches: the feed says one, the header says none, and the
    // file is refused.
    if (!header->version || *header->version != *target.version)
        return "its header names version " + (header->version ? versionText(*header->version) : std::string("none")) +
               ", the feed says " + versionText(*target.version);
    return std::nullopt;
}

}  // namespace isp::feed
