#pragma once
// The metadata a client trusts for one feed, kept in a folder of its own as
// root.json, timestamp.json, snapshot.json and targets.json: read at the
// start of a refresh and replaced only by documents that passed every check.
#include <optional>
#include <string>

#include "feed/metadata.h"

namespace isp::feed {

template <typename Role>
struct Kept {
    std::string text;  // the document as it came
    Role role;
};

struct TrustedState {
    Kept<Root> root;
    std::optional<Kept<Timestamp>> timestamp;
    std::optional<Kept<Snapshot>> snapshot;
    std::optional<Kept<Targets>> targets;
};

// The state in folder. Its root.json must be signed by a threshold of its
// own root keys; a kept timestamp, snapshot or targets that no longer
// checks against it is taken as none.
Parsed<TrustedState> loadTrustedState(const std::string &folder);

// Writes what differs between before and after, each file atomically;
// files after no longer holds are removed first, so that a crash between
// two files never leaves an older role beside a root that dropped it.
std::optional<std::string> saveTrustedState(const std::string &folder, const TrustedState &before,
                                            const TrustedState &after);

// A first root for folder (made if need be), from a file the user or the
// machine's settings name, never from the feed itself; checked as
// loadTrustedState checks a kept root. A folder that trusts a root already
// keeps it (the one the feed's chain of roots has reached), whatever file
// is given.
std::optional<std::string> installFirstRoot(const std::string &folder, const std::string &rootFile);

// The root of a document's text, when it is one signed by a threshold of
// its own root keys.
Parsed<Root> selfSignedRoot(const std::string &text);

// The user's folder for a feed: $XDG_STATE_HOME/corvane/feeds/NAME, or
// ~/.local/state/..., NAME made from the feed's URL.
std::string defaultStateFolder(const std::string &feedUrl);

}  // namespace isp::feed
