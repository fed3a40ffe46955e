#pragma once
// corvane-mtp key-package KEY.pub: a Debian package, corvane-keys-NAME,
// that installs the public key into /usr/share/corvane/keys/, built with
// dpkg-deb in the current folder. How a vendor ships its key.
#include <string>

namespace tools {

// Status 0, or 1 with the reason on stderr. version: the package's version.
int keyPackage(const std::string &keyPath, const std::string &version, bool quiet);

}  // namespace tools
