/*
 * Builds the store of trusted public keys from a list of folders and answers which keys may be
 * trusted. Each folder is opened without following a link in its last component, listed, sorted,
 * and its entries are opened relative to that descriptor, so a renamed path cannot swap the folder
 * midway. Problems do not stop the reading: they gather in the store as failures or notes beside
 * the keys. Revocations are applied once, after the last folder, because a list in one folder can
 * name a key from another.
 */
#include "trust/trust_store.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "posix/io.h"
#include "protocol/input_file.h"
#include "trust/ed25519.h"
#include "trust/key_file.h"
#include "trust/revocation_list.h"

namespace isp::trust {
namespace {

// A name as a note shows it: control characters would garble a terminal.
std::string shown(const std::string &name) {
    std::string out = name;
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
    return out;
}

// The entry's bytes, at most cap of them, or why they cannot be read.
std::variant<std::vector<std::uint8_t>, std::string> readEntry(int dir, const char *name, std::size_t cap) {
    // O_NONBLOCK keeps the open from waiting for a writer when the entry is a FIFO; O_NOFOLLOW
    // makes a link fail with ELOOP.
    posix::UniqueFd fd(::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) {
        if (errno == ELOOP) return std::string("is a symbolic link, not followed");
        return std::string("cannot open: ") + std::strerror(errno);
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::string("cannot read: ") + std::strerror(errno);
    // The kind is asked of the open descriptor, not of the name, so what is checked is what is
    // read.
    if (!S_ISREG(st.st_mode)) return std::string("is ") + fileKind(st.st_mode) + ", not a regular file";
    std::vector<std::uint8_t> bytes;
    const int error = posix::readWhole(fd.get(), cap, &bytes);
    if (error == EFBIG) return "is too large: over " + std::to_string(cap) + " bytes";
    if (error) return std::string("cannot read: ") + std::strerror(error);
    return bytes;
}

constexpr char kRevocationList[] = "revoked";

// The size test comes first because size() - 4 would wrap around for a shorter name and make
// compare() throw. The case counts: "a.PUB" is no key.
bool namedAsKey(const std::string &name) { return name.size() >= 4 && name.compare(name.size() - 4, 4, ".pub") == 0; }

// The folder a name means, opened without following it if it is a link,
// however the name is spelled ("LINK/", "LINK//", "LINK/.", "./LINK"): the
// empty and "." components go, the rest but the last is opened as the path
// to it, and the last with O_NOFOLLOW from there. -1 with *why set when it
// is there and cannot be opened; -1 with *why empty when it is not there.
posix::UniqueFd openFolder(const std::string &folder, std::string *why) {
    std::vector<std::string> parts;
    // "./LINK//" leaves the single part "LINK". The last part ends at size(), which sets at to
    // size() + 1 and ends the loop.
    for (std::size_t at = 0; at <= folder.size();) {
        std::size_t slash = folder.find('/', at);
        if (slash == std::string::npos) slash = folder.size();
        const std::string part = folder.substr(at, slash - at);
        if (!part.empty() && part != ".") parts.push_back(part);
        at = slash + 1;
    }
    const bool absolute = !folder.empty() && folder[0] == '/';
    if (parts.empty()) {
        posix::UniqueFd fd(::open(absolute ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd) *why = std::string("cannot open: ") + std::strerror(errno);
        return fd;
    }
    // O_NOFOLLOW guards the last component alone; with ".." there, the folder reached would depend
    // on the component before it, which may be a link.
    if (parts.back() == "..") {
        *why = "is named through \"..\": name the folder itself";
        return posix::UniqueFd();
    }
    std::string parent = absolute ? "/" : ".";
    // For "/etc/corvane/keys" this builds "/etc/corvane" and leaves "keys" for openat; for plain
    // "keys" the parent stays ".".
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) parent += (parent.back() == '/' ? "" : "/") + parts[i];
    posix::UniqueFd up(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!up) {
        // A missing parent means a missing folder, so *why stays empty and the caller records no
        // failure.
        if (errno != ENOENT) *why = std::string("cannot open: ") + std::strerror(errno);
        return up;
    }
    const char *last = parts.back().c_str();
    posix::UniqueFd fd(::openat(up.get(), last, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd && errno != ENOENT) {
        // Kept now, since the fstatat below may overwrite errno.
        const int error = errno;
        struct stat st {};
        // O_NOFOLLOW with O_DIRECTORY says ENOTDIR for a link: look again.
        const bool link = ::fstatat(up.get(), last, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        *why = link               ? "is a symbolic link, not followed"
               : error == ENOTDIR ? "is not a folder"
                                  : std::string("cannot open: ") + std::strerror(error);
    }
    return fd;
}

void readFolder(const std::string &folder, Store &store) {
    std::string why;
    posix::UniqueFd dir = openFolder(folder, &why);
    if (!dir) {
        if (!why.empty()) store.failures.push_back("trusted keys folder " + shown(folder) + " " + why);
        return;
    }
    // fdopendir takes the descriptor; the folder's own stays for openat.
    int listFd = ::dup(dir.get());
    // Once fdopendir succeeds, closedir closes the duplicate; when it fails, the duplicate is
    // still ours to close.
    DIR *list = listFd >= 0 ? ::fdopendir(listFd) : nullptr;
    if (!list) {
        if (listFd >= 0) ::close(listFd);
        store.failures.push_back("trusted keys folder " + shown(folder) + " cannot be read: " + std::strerror(errno));
        return;
    }
    std::vector<std::string> names;
    // readdir returns null both at the end and on an error, and only errno tells them apart. It is
    // cleared before each call because the loop's own work may set it.
    errno = 0;
    while (const dirent *entry = ::readdir(list)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.push_back(name);
        errno = 0;
    }
    const int listErrno = errno;
    ::closedir(list);
    // A listing cut short is dropped whole: no key or revocation is taken from a part of the
    // folder.
    if (listErrno != 0) {
        store.failures.push_back("trusted keys folder " + shown(folder) +
                                 " cannot be read: " + std::strerror(listErrno));
        return;
    }
    // readdir promises no order; sorting makes the messages, and the name kept for a key present
    // twice, the same on each run.
    std::sort(names.begin(), names.end());
    for (const auto &name : names) {
        // For messages only: entries are opened by their raw name, which shown() may have altered.
        const std::string where = shown(folder) + "/" + shown(name);
        if (name == kRevocationList) {
            auto text = readEntry(dir.get(), name.c_str(), kMaxRevocationList);
            if (auto *why = std::get_if<std::string>(&text))
                store.failures.push_back("revocation list " + where + ": " + *why);
            else store.addRevocations(std::get<std::vector<std::uint8_t>>(text), where);
            continue;
        }
        if (!namedAsKey(name)) {
            store.notes.push_back(where + ": not named *.pub, so not a key; passed over");
            continue;
        }
        auto text = readEntry(dir.get(), name.c_str(), keys::kMaxKeyFile);
        // Holds either the key or a reason, so an unreadable entry and a malformed key end in the
        // same failure below.
        std::variant<mtp::PublicKey, std::string> key = std::string();
        if (auto *why = std::get_if<std::string>(&text)) key = *why;
        else key = keys::parsePublicKey(std::get<std::vector<std::uint8_t>>(text));
        if (auto *why = std::get_if<std::string>(&key)) {
            store.failures.push_back("trusted key " + where + ": " + *why);
            continue;
        }
        store.add(std::get<mtp::PublicKey>(key), where);
    }
}

}  // namespace

void Store::add(const mtp::PublicKey &key, const std::string &from) {
    // The first place found wins: a key in both system folders keeps the name from
    // /usr/share/corvane/keys.
    if (std::none_of(keys.begin(), keys.end(), [&](const Key &k) { return k.key == key; })) keys.push_back({key, from});
}

void Store::addRevocations(std::span<const std::uint8_t> text, const std::string &from) {
    const auto list = parseRevocationList(text);
    if (auto *why = std::get_if<std::string>(&list)) {
        failures.push_back("revocation list " + from + ": " + *why);
        return;
    }
    for (const auto &id : std::get<std::vector<mtp::KeyId>>(list)) revocations.push_back({id, from});
}

void Store::applyRevocations() {
    // Every flag is computed anew, so this may be run again; a key added afterwards stays unmarked
    // until it is.
    for (auto &key : keys) key.revoked = revocation(ed25519::keyId(key.key)) != nullptr;
}

bool Store::trusts(const mtp::PublicKey &key) const {
    // Failures are not consulted here; a caller has to look at them itself.
    return std::any_of(keys.begin(), keys.end(), [&](const Key &k) { return k.key == key && !k.revoked; });
}

// The pointer goes into the revocations vector, so adding revocations may leave it dangling. When
// several lists name the id, the first one read is returned.
const Revocation *Store::revocation(const mtp::KeyId &id) const {
    auto it = std::find_if(revocations.begin(), revocations.end(), [&](const Revocation &r) { return r.id == id; });
    return it == revocations.end() ? nullptr : &*it;
}

std::size_t Store::liveKeys() const {
    return static_cast<std::size_t>(std::count_if(keys.begin(), keys.end(), [](const Key &k) { return !k.revoked; }));
}

std::vector<std::string> folders() {
    if (const char *only = std::getenv(kEnvironment)) {
        if (*only == '\0') return {};
        return {only};
    }
    return {"/usr/share/corvane/keys", "/etc/corvane/keys"};
}

Store read(const std::vector<std::string> &folders) {
    Store store;
    store.folders = folders;
    for (const auto &folder : folders) readFolder(folder, store);
    store.applyRevocations();
    return store;
}

}  // namespace isp::trust
