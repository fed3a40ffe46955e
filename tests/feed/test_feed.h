#pragma once
// A feed for the tests, written into a folder (metadata/ and targets/) as a
// vendor would publish it, with each role's keys at hand so that a test
// can also publish what an attacker would: an old document, a lower
// version, a document signed by the wrong keys.
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "feed/publish.h"

namespace feedtest {

using isp::feed::Json;
using Key = isp::ed25519::SecretKey;

std::string temporaryFolder(const std::string &tag);
std::string readFile(const std::string &path);
void writeFile(const std::string &path, const std::string &text);

class TestFeed {
public:
    // Root version 1: one key for each role but targets, which has two
    // keys and a threshold of 2.
    explicit TestFeed(std::string folder);

    const std::string &folder() const { return folder_; }
    std::string metadata(const std::string &name) const { return folder_ + "/metadata/" + name; }
    std::vector<const Key *> keysOf(const std::string &role) const;
    std::time_t later() const { return std::time(nullptr) + 86400; }
    std::time_t earlier() const { return std::time(nullptr) - 60; }

    // A firmware file for board, placed in targets/ and listed by the next
    // release(); its bytes.
    std::vector<std::uint8_t> addFirmware(const std::string &name, std::uint16_t board,
                                          const isp::FirmwareVersion &version);
    // Lists an entry as given (a length or hash of its own) for a file.
    void listTarget(const std::string &name, const Json &entry) { targets_[name] = entry; }

    // The next version of targets, snapshot and timestamp, each naming the
    // one below it by version, length and hash.
    void release();

    // The next root version, with roles' keys replaced by those given
    // (the others kept), signed by the previous root's keys and its own.
    void rotate(const std::map<std::string, std::vector<std::shared_ptr<Key>>> &replaced);

    // Single documents, signed by the keys given, for what a release()
    // would not write.
    std::string writeTargets(std::uint64_t version, std::time_t expires, const std::vector<const Key *> &by);
    std::string writeSnapshot(std::uint64_t version, std::time_t expires, const Json &targetsFile,
                              const std::vector<const Key *> &by);
    std::string writeTimestamp(std::uint64_t version, std::time_t expires, const Json &snapshotFile,
                               const std::vector<const Key *> &by);
    void writeRoot(std::uint64_t version, std::time_t expires, const std::string &fileName,
                   const std::vector<const Key *> &by);

    std::uint64_t rootVersion = 1, targetsVersion = 0, snapshotVersion = 0, timestampVersion = 0;
    std::string lastTargets, lastSnapshot;  // the texts of the newest release

private:
    std::map<std::string, isp::feed::RoleSpec> roleSpecs() const;

    std::string folder_;
    std::map<std::string, std::vector<std::shared_ptr<Key>>> keys_;
    std::map<std::string, std::uint64_t> thresholds_;
    Json targets_ = Json::object();
};

}  // namespace feedtest
