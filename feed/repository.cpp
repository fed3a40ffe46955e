/*
 * Keeps a feed in a folder: createFeed() makes it with its first root, Repository::open() loads
 * the newest state, and add(), refreshTimestamp() and rotate() write new versions. Each of these
 * checks the signers against the root before it writes, and changes the members only after its
 * writes have succeeded, so the object keeps describing the last complete release. timestamp.json
 * names the current snapshot, which names the current targets; open() follows that chain, and
 * add() writes it in the opposite order.
 */
#include "feed/repository.h"

#include <filesystem>
#include <set>

#include "feed/mtp_header.h"
#include "posix/atomic_file.h"
#include "protocol/input_file.h"

namespace isp::feed {
namespace {

namespace fs = std::filesystem;

// 64 * 1,048,576 = 67,108,864 bytes, the most that is read of one document.
constexpr std::size_t kMaxDocument = 64 << 20;

std::span<const std::uint8_t> bytesOf(const std::string &text) {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

// nullopt with the file's text in text, else why not.
std::optional<std::string> readText(const std::string &path, std::string &text) {
    auto read = readInputFile(path, kMaxDocument);
    if (auto *why = std::get_if<std::string>(&read)) return *why;
    auto &bytes = std::get<std::vector<std::uint8_t>>(read);
    text.assign(bytes.begin(), bytes.end());
    return std::nullopt;
}

// The signed part of the document at path, parsed as a role.
template <typename Role, typename Parse>
Parsed<std::pair<Role, Json>> readRole(const std::string &path, Parse parse) {
    std::string text;
    if (auto why = readText(path, text)) return *why;
    auto doc = parseSigned(text);
    if (auto *why = std::get_if<std::string>(&doc)) return path + ": " + *why;
    auto role = parse(std::get<Signed>(doc).body);
    if (auto *why = std::get_if<std::string>(&role)) return path + ": " + *why;
    // The JSON is returned beside the parsed role because it can hold members that the struct has
    // no place for.
    return std::pair{std::move(std::get<Role>(role)), std::move(std::get<Signed>(doc).body)};
}

// Turns a parsed root back into what rootBody() takes, so that rotate() can replace one role and
// carry the others over. An id without a key in root.keys gets no place in the spec.
std::map<std::string, RoleSpec> specsOf(const Root &root) {
    std::map<std::string, RoleSpec> specs;
    for (const auto &[name, keys] : root.roles) {
        auto &spec = specs[name];
        spec.threshold = keys.threshold;
        for (const auto &id : keys.keyids)
            if (auto key = root.keys.find(id); key != root.keys.end()) spec.keys.push_back(key->second);
    }
    return specs;
}

// Compares key ids only, so it can answer before anything is signed. The set counts a signer given
// twice once: with a threshold of 2, signers A and A make 1. The role must be in root, as at()
// throws otherwise; parseRoot() makes sure of the four.
std::optional<std::string> signersFit(const std::string &role, const Signers &signers, const Root &root,
                                      const char *which) {
    const auto &keys = root.roles.at(role);
    const std::set<std::string> ids(keys.keyids.begin(), keys.keyids.end());
    std::set<std::string> fitting;
    for (const auto *signer : signers) {
        const std::string id = keyId(signer->publicKey());
        if (ids.count(id)) fitting.insert(id);
    }
    if (fitting.size() >= keys.threshold) return std::nullopt;
    return role + " needs " + std::to_string(keys.threshold) + " of its keys in the " + which + " root; " +
           std::to_string(fitting.size()) + " given";
}

// Overrides the days already in out and reports nothing: a missing file, bad JSON, an unknown role
// or a value that is not an unsigned number leaves the present setting alone.
void readExpiries(const std::string &folder, Expiries &out) {
    std::string text;
    if (readText(folder + "/expiries.json", text)) return;
    if (auto doc = parseJson(text); doc && doc->is_object())
        for (const auto &[role, days] : doc->items())
            if (days.is_number_unsigned() && out.days.count(role)) out.days[role] = days.get<unsigned>();
}

}  // namespace

std::optional<std::string> createFeed(const std::string &folder, const std::map<std::string, RoleSpec> &roles,
                                      const Expiries &expiries, const Signers &rootSigners) {
    if (fs::exists(folder + "/metadata")) return folder + ": holds a feed already (metadata/)";
    for (const char *role : {"root", "timestamp", "snapshot", "targets"}) {
        auto spec = roles.find(role);
        if (spec == roles.end() || spec->second.keys.empty())
            return std::string("no key given for the ") + role + " role";
        // A threshold above the number of keys could never be met, and parseRoot() refuses 0.
        if (spec->second.threshold == 0 || spec->second.threshold > spec->second.keys.size())
            return std::string("the ") + role + " role's threshold must be 1 to its number of keys";
    }
    const Json body = rootBody(1, std::time(nullptr) + 86400L * expiries.days.at("root"), roles);
    // Parsing the new body gives signersFit() a Root to look at. std::get throws if parseRoot()
    // gives a reason instead, so the threshold checks have to come first.
    auto root = std::get<Root>(parseRoot(body));
    // Comes before the folders are made, so a wrong set of signers leaves nothing on disk.
    if (auto why = signersFit("root", rootSigners, root, "new")) return why;
    std::error_code error;
    fs::create_directories(folder + "/metadata", error);
    if (!error) fs::create_directories(folder + "/targets", error);
    if (error) return folder + ": cannot make its folders: " + error.message();
    const std::string settings = Json(expiries.days).dump(2) + "\n";
    if (auto why = posix::writeAtomically(folder + "/expiries.json", bytesOf(settings))) return why;
    // Written last, since a numbered root is what makes open() accept the folder as a feed.
    return posix::writeAtomically(folder + "/metadata/1.root.json",
                                  bytesOf(documentText(signDocument(body, rootSigners))));
}

Parsed<Repository> Repository::open(const std::string &folder) {
    Repository repo;
    repo.folder_ = folder;
    readExpiries(folder, repo.expiries_);
    std::uint64_t newest = 0;
    std::error_code error;
    for (const auto &entry : fs::directory_iterator(folder + "/metadata", error)) {
        const std::string name = entry.path().filename();
        const auto dot = name.find(".root.json");
        // Takes digits followed by exactly ".root.json", which is 10 characters: in "12.root.json"
        // the dot is at 2 and 2 + 10 is the full length. Other files in the folder are passed
        // over.
        if (dot == std::string::npos || dot == 0 || dot + 10 != name.size() ||
            name.find_first_not_of("0123456789") != dot)
            continue;
        // Compared as numbers, so 10 is newer than 9, which an order by text would reverse.
        newest = std::max<std::uint64_t>(newest, std::stoull(name.substr(0, dot)));
    }
    // An unreadable folder also ends the loop with newest at 0, so this test must precede the next
    // for the right reason to be given.
    if (error) return folder + "/metadata: cannot read the folder: " + error.message();
    if (newest == 0) return folder + "/metadata: holds no N.root.json: not a feed (make one with feed create)";
    auto root = readRole<Root>(folder + "/metadata/" + std::to_string(newest) + ".root.json", parseRoot);
    if (auto *why = std::get_if<std::string>(&root)) return *why;
    repo.root_ = std::move(std::get<0>(std::get<0>(root)));
    repo.rootBody_ = std::move(std::get<1>(std::get<0>(root)));
    const std::string timestampPath = folder + "/metadata/timestamp.json";
    if (!fs::exists(timestampPath)) return repo;  // nothing released yet
    auto timestamp = readRole<Timestamp>(timestampPath, parseTimestamp);
    if (auto *why = std::get_if<std::string>(&timestamp)) return *why;
    const Timestamp &ts = std::get<0>(std::get<0>(timestamp));
    // Versions are taken from the chain and not from the file names, so a targets or snapshot file
    // that no timestamp leads to is not picked up.
    repo.timestampVersion_ = ts.version;
    repo.snapshotVersion_ = ts.snapshot.version;
    auto snapshot = readRole<Snapshot>(folder + "/metadata/" + std::to_string(ts.snapshot.version) + ".snapshot.json",
                                       parseSnapshot);
    if (auto *why = std::get_if<std::string>(&snapshot)) return *why;
    // at() finds the entry because parseSnapshot() refuses a snapshot without it.
    const auto targetsVersion = std::get<0>(std::get<0>(snapshot)).meta.at("targets.json").version;
    auto targets =
        readRole<Targets>(folder + "/metadata/" + std::to_string(targetsVersion) + ".targets.json", parseTargets);
    if (auto *why = std::get_if<std::string>(&targets)) return *why;
    repo.targets_ = std::move(std::get<0>(std::get<0>(targets)));
    // The list is kept as JSON so that add() writes earlier entries back with all their members,
    // including those Target does not hold.
    repo.targetsList_ = std::get<1>(std::get<0>(targets))["targets"];
    return repo;
}

// Counts from the moment of the call, at 86400 seconds a day: 30 days are 2,592,000 seconds.
std::time_t Repository::expiry(const std::string &role) const {
    return std::time(nullptr) + 86400L * expiries_.days.at(role);
}

std::optional<std::string> Repository::write(const std::string &name, const std::string &text) const {
    return posix::writeAtomically(folder_ + "/" + name, bytesOf(text));
}

std::optional<std::string> Repository::checkSigners(const std::string &role, const Signers &signers,
                                                    const Root &root) const {
    return signersFit(role, signers, root, "newest");
}

std::optional<std::string> Repository::add(const std::vector<File> &files, const Signers &targetsSigners,
                                           const Signers &snapshotSigners, const Signers &timestampSigners) {
    // All three roles are checked up front, because a release needs all three documents and a late
    // refusal would come after files were stored.
    for (const auto &[role, signers] : {std::pair{"targets", &targetsSigners}, std::pair{"snapshot", &snapshotSigners},
                                        std::pair{"timestamp", &timestampSigners}})
        if (auto why = checkSigners(role, *signers, root_)) return why;
    // A copy, so a failure further down leaves the list of the last release as it was.
    Json list = targetsList_;
    for (const File &file : files) {
        // The name must stay a single file directly in targets/: "a/b.mtp" and ".mtp" are refused.
        if (file.name.empty() || file.name[0] == '.' || file.name.find('/') != std::string::npos)
            return file.name + ": not a name a target may have (a file name, not starting with '.')";
        // dump() throws on text that is not UTF-8. Trying it here turns that into a reason for
        // this file, before documentText() would meet the same name.
        try {
            (void)Json(file.name).dump();
        } catch (const Json::exception &) {
            return file.name + ": not a name a target may have (not UTF-8 text)";
        }
        std::string why;
        const auto header = parseHeader(file.bytes, why);
        if (!header) return file.name + ": " + why;
        if (!header->version)
            return file.name + ": is a format 1 file, which names no version: make it again with pack --version";
        const Json entry = firmwareEntry(file.bytes, header->board, *header->version);
        // With the hash in the stored name, new content under an old name becomes a separate file,
        // and the one that earlier metadata points to stays in place.
        const std::string stored = "targets/" + hashedName(file.name, entry["hashes"]["sha256"]);
        if (auto why = posix::writeAtomically(folder_ + "/" + stored, file.bytes)) return why;
        // A name already listed gets the new entry in place of its old one.
        list[file.name] = entry;
    }
    // The first release is version 1; each later one adds 1 to the targets version loaded or last
    // written.
    const std::uint64_t targetsVersion = (targets_ ? targets_->version : 0) + 1;
    const Json body = targetsBody(targetsVersion, expiry("targets"), list);
    const std::string targetsText = documentText(signDocument(body, targetsSigners));
    // The snapshot holds the length and hash of targetsText, so that text must be final by now;
    // the timestamp below depends on snapshotText in the same way.
    const std::string snapshotText = documentText(
        signDocument(snapshotBody(snapshotVersion_ + 1, expiry("snapshot"), metaFile(targetsVersion, targetsText)),
                     snapshotSigners));
    if (auto why = write("metadata/" + std::to_string(targetsVersion) + ".targets.json", targetsText)) return why;
    if (auto why = write("metadata/" + std::to_string(snapshotVersion_ + 1) + ".snapshot.json", snapshotText))
        return why;
    const std::string timestampText = documentText(signDocument(
        timestampBody(timestampVersion_ + 1, expiry("timestamp"), metaFile(snapshotVersion_ + 1, snapshotText)),
        timestampSigners));
    // This write makes the release current. Until it succeeds, timestamp.json still leads to the
    // previous snapshot and targets, whose numbered files were not overwritten.
    if (auto why = write("metadata/timestamp.json", timestampText)) return why;
    // Reached only after every write, so a failed add() can be called again and uses the same
    // version numbers.
    targets_ = std::get<Targets>(parseTargets(body));
    targetsList_ = list;
    ++snapshotVersion_;
    ++timestampVersion_;
    return std::nullopt;
}

// Gives the same snapshot a new timestamp version and expiry, so only the timestamp role's signers
// are needed. The snapshot is read back from disk because metaFile() needs its stored bytes for
// length and hash.
std::optional<std::string> Repository::refreshTimestamp(const Signers &timestampSigners) {
    if (auto why = checkSigners("timestamp", timestampSigners, root_)) return why;
    if (snapshotVersion_ == 0) return folder_ + ": nothing released yet (feed add first)";
    std::string snapshot;
    if (auto why = readText(folder_ + "/metadata/" + std::to_string(snapshotVersion_) + ".snapshot.json", snapshot))
        return why;
    const std::string text = documentText(
        signDocument(timestampBody(timestampVersion_ + 1, expiry("timestamp"), metaFile(snapshotVersion_, snapshot)),
                     timestampSigners));
    if (auto why = write("metadata/timestamp.json", text)) return why;
    ++timestampVersion_;
    return std::nullopt;
}

std::optional<std::string> Repository::rotate(const std::string &role, const RoleSpec &spec,
                                              const Signers &rootSigners) {
    if (!root_.roles.count(role)) return role + ": no such role (root, timestamp, snapshot or targets)";
    if (spec.keys.empty() || spec.threshold == 0 || spec.threshold > spec.keys.size())
        return "the " + role + " role's threshold must be 1 to its number of keys";
    auto specs = specsOf(root_);
    // Replaces the role's keys and threshold as a whole; keys to be kept must be in spec again.
    specs[role] = spec;
    const Json body = rootBody(root_.version + 1, expiry("root"), specs);
    auto next = std::get<Root>(parseRoot(body));
    // The signers must satisfy the current root and the new one. When the root role moves from key
    // A to key B with thresholds of 1, both A and B have to sign; with B alone the current root
    // counts 0 of 1.
    if (auto why = signersFit("root", rootSigners, root_, "current")) return why;
    if (auto why = signersFit("root", rootSigners, next, "new")) return why;
    if (auto why = write("metadata/" + std::to_string(next.version) + ".root.json",
                         documentText(signDocument(body, rootSigners))))
        return why;
    // Moved from only after next.version has named the file. Later calls check their signers
    // against this new root.
    root_ = std::move(next);
    rootBody_ = body;
    return std::nullopt;
}

}  // namespace isp::feed
