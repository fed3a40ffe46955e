#pragma once
// corvane-mtp key-package KEY.pub: a Debian package, corvane-keys-NAME,
// that installs the public key into /usr/share/corvane/keys/, built with
// dpkg-deb in the current folder. How a vendor ships its key, and with it,
// where asked (--feed URL --feed-root FILE), its release feed: NAME.conf
// and NAME.root.json in /usr/share/corvane/feeds/ (tools/machine_feed.h).
#include <optional>
#include <string>

namespace tools {

struct PackagedFeed {
    std::string url;
    std::string rootPath;  // the feed's first trusted root, checked as a client checks a kept one
};

// Status 0, or 1 with the reason on stderr. version: the package's version.
int keyPackage(const std::string &keyPath, const std::string &version, bool quiet,
               const std::optional<PackagedFeed> &feed = std::nullopt);

}  // namespace tools
