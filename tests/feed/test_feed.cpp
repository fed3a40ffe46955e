/*
 * Keeps keys, thresholds and listed targets in memory and turns them into signed documents on
 * disk. The constructor makes the keys and writes the first root; addFirmware() stores a file and
 * remembers its entry, which reaches the feed only with the next release(). A release runs from
 * targets up to timestamp, since each document describes the text of the one below. The
 * single-document writers take version, expiry and signers from the caller and leave the counters
 * alone.
 */
#include "test_feed.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "feed/client.h"
#include "protocol/mtp_file.h"

namespace feedtest {

namespace fs = std::filesystem;

// mkdtemp() replaces the X's in place, so the pattern is a mutable string and holds the real
// folder name on return.
std::string temporaryFolder(const std::string &tag) {
    std::string pattern = (fs::temp_directory_path() / ("corvane-" + tag + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
    return pattern;
}

// A file that can't be opened gives an empty string, not an error.
std::string readFile(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

void writeFile(const std::string &path, const std::string &text) {
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TestFeed::TestFeed(std::string folder) : folder_(std::move(folder)) {
    for (const char *role : {"root", "timestamp", "snapshot", "targets"}) {
        keys_[role].push_back(std::make_shared<Key>(Key::generate()));
        thresholds_[role] = 1;
    }
    keys_["targets"].push_back(std::make_shared<Key>(Key::generate()));
    thresholds_["targets"] = 2;
    // Comes after the keys and thresholds are set, because roleSpecs() reads both. Version 1
    // matches the initial rootVersion, so the first rotate() writes 2.root.json.
    writeRoot(1, later(), "1.root.json", keysOf("root"));
}

// The pointers are borrowed from keys_: a rotate() that replaces the role may free the keys behind
// them. An unknown role throws.
std::vector<const Key *> TestFeed::keysOf(const std::string &role) const {
    std::vector<const Key *> out;
    for (const auto &key : keys_.at(role)) out.push_back(key.get());
    return out;
}

std::map<std::string, isp::feed::RoleSpec> TestFeed::roleSpecs() const {
    std::map<std::string, isp::feed::RoleSpec> specs;
    for (const auto &[role, keys] : keys_) {
        auto &spec = specs[role];
        for (const auto &key : keys) spec.keys.push_back(key->publicKey());
        spec.threshold = thresholds_.at(role);
    }
    return specs;
}

std::vector<std::uint8_t> TestFeed::addFirmware(const std::string &name, std::uint16_t board,
                                                const isp::FirmwareVersion &version) {
    // Every byte is the low byte of board plus minor version, so board 1 with minor 2 gives 256
    // bytes of 0x03, and another minor usually gives other contents.
    std::vector<std::uint8_t> image(256, static_cast<std::uint8_t>(board + version.minor));
    auto file = isp::mtp::build2(image, 0, version, board);
    const Json entry = isp::feed::firmwareEntry(file, board, version);
    writeFile(folder_ + "/targets/" + isp::feed::hashedName(name, entry["hashes"]["sha256"]),
              std::string(file.begin(), file.end()));
    // Keyed by the plain name, so adding the same name again replaces the entry.
    targets_[name] = entry;
    return file;
}

void TestFeed::release() {
    lastTargets = writeTargets(++targetsVersion, later(), keysOf("targets"));
    lastSnapshot =
        writeSnapshot(++snapshotVersion, later(), isp::feed::metaFile(targetsVersion, lastTargets), keysOf("snapshot"));
    writeTimestamp(++timestampVersion, later(), isp::feed::metaFile(snapshotVersion, lastSnapshot),
                   keysOf("timestamp"));
}

void TestFeed::rotate(const std::map<std::string, std::vector<std::shared_ptr<Key>>> &replaced) {
    // Copied before the replacement, so the outgoing root keys still sign. Going from root key A
    // to B, both sign; if root is not replaced, A signs once, as the search below skips keys
    // already present.
    auto signers = keys_.at("root");
    for (const auto &[role, keys] : replaced) keys_[role] = keys;
    for (const auto &key : keys_.at("root"))
        if (std::find(signers.begin(), signers.end(), key) == signers.end()) signers.push_back(key);
    std::vector<const Key *> by;
    for (const auto &key : signers) by.push_back(key.get());
    ++rootVersion;
    writeRoot(rootVersion, later(), std::to_string(rootVersion) + ".root.json", by);
}

std::string TestFeed::writeTargets(std::uint64_t version, std::time_t expires, const std::vector<const Key *> &by) {
    const auto text =
        isp::feed::documentText(isp::feed::signDocument(isp::feed::targetsBody(version, expires, targets_), by));
    writeFile(metadata(std::to_string(version) + ".targets.json"), text);
    return text;
}

std::string TestFeed::writeSnapshot(std::uint64_t version, std::time_t expires, const Json &targetsFile,
                                    const std::vector<const Key *> &by) {
    const auto text =
        isp::feed::documentText(isp::feed::signDocument(isp::feed::snapshotBody(version, expires, targetsFile), by));
    writeFile(metadata(std::to_string(version) + ".snapshot.json"), text);
    return text;
}

std::string TestFeed::writeTimestamp(std::uint64_t version, std::time_t expires, const Json &snapshotFile,
                                     const std::vector<const Key *> &by) {
    const auto text =
        isp::feed::documentText(isp::feed::signDocument(isp::feed::timestampBody(version, expires, snapshotFile), by));
    // The name has no version, so each call overwrites the last timestamp, while older targets and
    // snapshots stay beside the new ones.
    writeFile(metadata("timestamp.json"), text);
    return text;
}

void TestFeed::writeRoot(std::uint64_t version, std::time_t expires, const std::string &fileName,
                         const std::vector<const Key *> &by) {
    // The body lists the current keys and thresholds whoever signs, so the signers may differ from
    // the keys it names.
    const auto body = isp::feed::rootBody(version, expires, roleSpecs());
    writeFile(metadata(fileName), isp::feed::documentText(isp::feed::signDocument(body, by)));
}

}  // namespace feedtest
