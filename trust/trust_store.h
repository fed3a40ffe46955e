#pragma once
// The trusted public keys: read afresh from /usr/share/corvane/keys/ (a
// vendor's package) and /etc/corvane/keys/ (the administrator's), or only
// from the folder CORVANE_TRUSTED_KEYS names when it is set. The folders are
// read as untrusted input: the folder itself is never followed if it is a
// link, however its name is spelled; only entries named *.pub are keys, and
// every other entry is named in a note and passed over. A *.pub entry that
// cannot be read as a key (a link, a FIFO, no permission, not a public key)
// is a failure: which keys the folder holds is then unknown. A folder that
// does not exist holds no keys. A file `revoked` in a folder lists key ids
// that are never trusted, whichever folder holds the key; a list that
// cannot be read is a failure like a key that cannot.
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/mtp_file.h"

namespace isp::trust {

constexpr char kEnvironment[] = "CORVANE_TRUSTED_KEYS";

// A key installed, and where it was found first.
struct Key {
    mtp::PublicKey key;
    std::string from;      // FOLDER/NAME.pub
    bool revoked = false;  // listed in a revocation list of any folder read
};

// A key id listed as revoked, and by which list.
struct Revocation {
    mtp::KeyId id;
    std::string from;  // FOLDER/revoked
};

struct Store {
    std::vector<Key> keys;  // each key once, revoked ones included
    std::vector<Revocation> revocations;
    // "FOLDER/NAME: why" for each entry passed over.
    std::vector<std::string> notes;
    // Each folder that is there and could not be read, and each *.pub entry
    // that is no readable key: which keys are installed is then unknown, so
    // no file can be called trusted on the store's word.
    std::vector<std::string> failures;
    // The folders read, as they were named.
    std::vector<std::string> folders;

    // Installed and not revoked.
    bool trusts(const mtp::PublicKey &key) const;
    // The list that revokes the key with this id, or null.
    const Revocation *revocation(const mtp::KeyId &id) const;
    // How many keys are installed and not revoked.
    std::size_t liveKeys() const;
    // Takes the key found at `from`, unless it is installed already.
    void add(const mtp::PublicKey &key, const std::string &from);
    // Takes the key ids of the revocation list found at `from` (a folder's
    // `revoked`); a text that is no list is a failure of the store.
    void addRevocations(std::span<const std::uint8_t> list, const std::string &from);
    // Marks each key a revocation names, whichever folder holds the key or
    // the list: once every folder was taken.
    void applyRevocations();
};

// The folders read: CORVANE_TRUSTED_KEYS alone when set (even empty: then
// none), else the two system folders.
std::vector<std::string> folders();

Store read(const std::vector<std::string> &folders);
inline Store read() { return read(folders()); }

}  // namespace isp::trust
