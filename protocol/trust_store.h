#pragma once
// The trusted public keys: read afresh from /usr/share/corvane/keys/ (a
// vendor's package) and /etc/corvane/keys/ (the administrator's), or only
// from the folder CORVANE_TRUSTED_KEYS names when it is set. The folders are
// read as untrusted input: the folder itself is not followed if it is a
// link, each entry is opened without following links and without blocking,
// only regular files of at most a key file's size are read, and every entry
// that is not a key is named in a note and passed over. A folder that does
// not exist holds no keys.
#include <optional>
#include <string>
#include <vector>

#include "protocol/mtp_file.h"

namespace isp::trust {

constexpr char kEnvironment[] = "CORVANE_TRUSTED_KEYS";

struct Store {
    std::vector<mtp::PublicKey> keys;  // each once
    // "FOLDER/NAME: why" for each entry passed over.
    std::vector<std::string> notes;
    // Set when a folder that is there could not be read: which keys it holds
    // is unknown, so no file can be called trusted or untrusted on its word.
    std::optional<std::string> failure;

    bool trusts(const mtp::PublicKey &key) const;
};

// The folders read: CORVANE_TRUSTED_KEYS alone when set (even empty: then
// none), else the two system folders.
std::vector<std::string> folders();

Store read(const std::vector<std::string> &folders);
inline Store read() { return read(folders()); }

}  // namespace isp::trust
