#pragma once
// The machine's release feed, for update, feed and the station where no
// --feed is given: /etc/corvane/feed.conf (the folder CORVANE_SETTINGS_DIR
// names instead, for a test or a second setup), else the one feed a
// vendor's key package installed in /usr/share/corvane/feeds/ (NAME.conf;
// CORVANE_FEEDS_DIR names another folder). Lines KEY=VALUE: url= the feed's
// URL, root= its first trusted root (a path relative to the file's folder
// or absolute); blank lines and lines starting with '#' are passed over.
#include <optional>
#include <string>
#include <variant>

#include "tools/corvane-cli/feed_source.h"

namespace tools {

// What a settings file says: url and root, or why it cannot be read.
struct MachineFeed {
    std::string url;
    std::optional<std::string> root;
};

// The machine's feed; nullopt when none is set up; a string naming the file
// and line when one is set up wrongly.
std::variant<std::optional<MachineFeed>, std::string> machineFeed();

// Fills choice's URL (and its root where --feed-root gave none) from the
// machine's feed when it names none; nullopt, or why not.
std::optional<std::string> useMachineFeed(FeedChoice &choice);

}  // namespace tools
