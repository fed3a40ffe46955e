#pragma once
// A feed's folder as its publisher changes it: metadata/ (N.root.json for
// every root, timestamp.json, N.snapshot.json, N.targets.json) and targets/
// (each file as SHA256.NAME), served as it is by any static host. Each
// change writes new versions of the roles it touches, signed by the keys
// given, which must be a threshold of that role's keys in the newest root;
// the timestamp is written last, so that a client never sees a timestamp
// naming files that are not there yet.
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "feed/publish.h"

namespace isp::feed {

using Signers = std::vector<const ed25519::SecretKey *>;

// How long each role's documents hold, in days, from the time each is
// signed; kept in the feed's folder (expiries.json) for later changes.
struct Expiries {
    std::map<std::string, unsigned> days{{"root", 365}, {"targets", 90}, {"snapshot", 90}, {"timestamp", 7}};
};

// A new feed in folder (which must not hold one): root version 1 listing
// roles (every role's keys and threshold), signed by rootSigners.
std::optional<std::string> createFeed(const std::string &folder, const std::map<std::string, RoleSpec> &roles,
                                      const Expiries &expiries, const Signers &rootSigners);

class Repository {
public:
    // The feed in folder as its newest root and timestamp name it.
    static Parsed<Repository> open(const std::string &folder);

    const Root &root() const { return root_; }
    const std::optional<Targets> &targets() const { return targets_; }

    // A new targets version listing files too (by name; a name listed
    // already is replaced), then a new snapshot and timestamp. Each file
    // is a firmware file: its board and version, read from its header, go
    // in its custom.
    struct File {
        std::string name;
        std::vector<std::uint8_t> bytes;
    };
    std::optional<std::string> add(const std::vector<File> &files, const Signers &targetsSigners,
                                   const Signers &snapshotSigners, const Signers &timestampSigners);
    // A new timestamp naming the same snapshot (the one role whose key
    // stays online, signed again before it expires).
    std::optional<std::string> refreshTimestamp(const Signers &timestampSigners);
    // A new root whose role lists spec, signed by a threshold of the
    // current root keys and of the new root's own.
    std::optional<std::string> rotate(const std::string &role, const RoleSpec &spec, const Signers &rootSigners);

private:
    std::optional<std::string> checkSigners(const std::string &role, const Signers &signers, const Root &root) const;
    std::optional<std::string> write(const std::string &name, const std::string &text) const;
    std::time_t expiry(const std::string &role) const;

    std::string folder_;
    Expiries expiries_;
    Root root_;
    Json rootBody_;
    std::optional<Targets> targets_;
    Json targetsList_ = Json::object();
    std::uint64_t snapshotVersion_ = 0, timestampVersion_ = 0;
};

}  // namespace isp::feed
