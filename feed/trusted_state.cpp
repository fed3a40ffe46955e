/*
 * Loads and saves one feed's trusted metadata as JSON files in a folder. Everything hangs on the
 * root: it is checked against its own keys first, and the other three roles are then checked
 * against that root. A load fails only for want of a usable root; another role that cannot be read
 * or checked is simply absent. Saving compares two states and touches only the files whose
 * presence or text differs.
 */
#include "feed/trusted_state.h"

#include <cerrno>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <unistd.h>

#include "posix/atomic_file.h"
#include "protocol/input_file.h"
#include "protocol/sha256.h"

namespace isp::feed {
namespace {

// 16 * 2^20 = 16777216 bytes, the limit given for every read here, the user's first root included.
constexpr std::size_t kMaxKept = 16 << 20;

std::optional<std::string> readText(const std::string &path, std::string &why) {
    auto read = readInputFile(path, kMaxKept);
    if (auto *failed = std::get_if<std::string>(&read)) {
        why = *failed;
        return std::nullopt;
    }
    auto &bytes = std::get<std::vector<std::uint8_t>>(read);
    return std::string(bytes.begin(), bytes.end());
}

// Role appears only in the result, so callers must name it. A missing, unreadable, malformed or
// wrongly signed file gives nullopt alike, and the reason is discarded.
template <typename Role, typename Parse>
std::optional<Kept<Role>> keptRole(const std::string &folder, const char *name, const Root &root, Parse parse) {
    const std::string path = folder + "/" + name + ".json";
    if (::access(path.c_str(), F_OK) != 0) return std::nullopt;
    std::string why;
    auto text = readText(path, why);
    if (!text) return std::nullopt;
    auto doc = parseSigned(*text);
    // checkSignatures returns a reason on failure, so a value here means refusal. The body is
    // parsed only after its signatures hold.
    if (!std::holds_alternative<Signed>(doc) || checkSignatures(std::get<Signed>(doc), root, name)) return std::nullopt;
    auto role = parse(std::get<Signed>(doc).body);
    if (!std::holds_alternative<Role>(role)) return std::nullopt;
    return Kept<Role>{std::move(*text), std::move(std::get<Role>(role))};
}

// An empty after writes nothing, since deletion is removeIfDropped's work. Equal text also skips
// the write.
template <typename Role>
std::optional<std::string> replace(const std::string &folder, const char *name, const std::optional<Kept<Role>> &before,
                                   const std::optional<Kept<Role>> &after) {
    if (!after || (before && before->text == after->text)) return std::nullopt;
    const auto &text = after->text;
    return posix::writeAtomically(folder + "/" + name + ".json",
                                  std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()));
}

std::optional<std::string> removeIfDropped(const std::string &folder, const char *name, bool kept, bool dropped) {
    if (!kept || !dropped) return std::nullopt;
    const std::string path = folder + "/" + name + ".json";
    // A file already gone counts as removed, so a save repeated after a partial one does not fail
    // here.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return path + ": cannot remove: " + std::strerror(errno);
    return std::nullopt;
}

}  // namespace

Parsed<Root> selfSignedRoot(const std::string &text) {
    auto doc = parseSigned(text);
    if (auto *why = std::get_if<std::string>(&doc)) return *why;
    auto root = parseRoot(std::get<Signed>(doc).body);
    if (auto *why = std::get_if<std::string>(&root)) return *why;
    // The root is judged by keys it lists itself, which shows it is consistent but not whose it
    // is; that trust has to come from where the text was obtained.
    if (auto why = checkSignatures(std::get<Signed>(doc), std::get<Root>(root), "root")) return *why;
    return root;
}

Parsed<TrustedState> loadTrustedState(const std::string &folder) {
    std::string why;
    auto text = readText(folder + "/root.json", why);
    if (!text) return "no trusted root: " + why + " (name one with --feed-root FILE)";
    auto root = selfSignedRoot(*text);
    if (auto *failed = std::get_if<std::string>(&root)) return folder + "/root.json: " + *failed;
    TrustedState state{{std::move(*text), std::move(std::get<Root>(root))}, {}, {}, {}};
    state.timestamp = keptRole<Timestamp>(folder, "timestamp", state.root.role, parseTimestamp);
    state.snapshot = keptRole<Snapshot>(folder, "snapshot", state.root.role, parseSnapshot);
    state.targets = keptRole<Targets>(folder, "targets", state.root.role, parseTargets);
    return state;
}

std::optional<std::string> saveTrustedState(const std::string &folder, const TrustedState &before,
                                            const TrustedState &after) {
    // The first failure ends the save, and steps already done stay done.
    if (auto why = removeIfDropped(folder, "timestamp", before.timestamp.has_value(), !after.timestamp)) return why;
    if (auto why = removeIfDropped(folder, "snapshot", before.snapshot.has_value(), !after.snapshot)) return why;
    if (auto why = removeIfDropped(folder, "targets", before.targets.has_value(), !after.targets)) return why;
    // The root is wrapped in optional because replace deduces Role from an optional argument and
    // would not match a plain Kept.
    if (auto why = replace(folder, "root", std::optional(before.root), std::optional(after.root))) return why;
    // The timestamp goes last, after the snapshot and targets, so a save cut short does not leave
    // a new timestamp beside older files.
    if (auto why = replace(folder, "targets", before.targets, after.targets)) return why;
    if (auto why = replace(folder, "snapshot", before.snapshot, after.snapshot)) return why;
    return replace(folder, "timestamp", before.timestamp, after.timestamp);
}

std::optional<std::string> installFirstRoot(const std::string &folder, const std::string &rootFile) {
    std::string why;
    auto text = readText(rootFile, why);
    if (!text) return why;
    // Checked before the folder is made, so a bad file leaves nothing behind; it is also reported
    // when the folder already has a root.
    auto root = selfSignedRoot(*text);
    if (auto *failed = std::get_if<std::string>(&root)) return rootFile + ": not a root to trust: " + *failed;
    std::error_code error;
    std::filesystem::create_directories(folder, error);
    if (error) return folder + ": cannot make the folder: " + error.message();
    // A folder that trusts a root already has followed the feed from it:
    // the first root has done its work, and going back to it would undo
    // every rotation since.
    const std::string kept = folder + "/root.json";
    if (::access(kept.c_str(), F_OK) == 0) return std::nullopt;
    return posix::writeAtomically(kept, std::span(reinterpret_cast<const std::uint8_t *>(text->data()), text->size()));
}

std::string defaultStateFolder(const std::string &feedUrl) {
    std::string base;
    // A relative XDG_STATE_HOME is ignored and HOME is tried next.
    if (const char *state = std::getenv("XDG_STATE_HOME"); state && state[0] == '/') base = state;
    else if (const char *home = std::getenv("HOME"); home && home[0]) base = std::string(home) + "/.local/state";
    else base = "/tmp";
    std::string name;
    const std::size_t start = feedUrl.find("://") == std::string::npos ? 0 : feedUrl.find("://") + 3;
    for (std::size_t i = start; i < feedUrl.size() && name.size() < 64; ++i) {
        const char c = feedUrl[i];
        // The cast matters because isalnum is undefined for negative char values, which bytes
        // above 127 can be.
        name += std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '-' ? c : '_';
    }
    // Hashes the whole URL, scheme included, because the readable part is lossy: host/a?b and
    // host/a_b both become host_a_b, and text past 64 characters is cut. Changing this or the name
    // rule moves existing feeds to new folders, where their kept root is not found.
    const auto digest = sha256(std::span(reinterpret_cast<const std::uint8_t *>(feedUrl.data()), feedUrl.size()));
    return base + "/corvane/feeds/" + name + "-" + hex(std::span(digest).first(4));
}

}  // namespace isp::feed
