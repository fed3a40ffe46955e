/*
 * Finds the one feed file that applies to this machine, parses it and fills in a command's feed
 * choice when the command line named no feed. useMachineFeed asks machineFeed, which picks the
 * path and gives it to read; a plain string coming back is an error text and is passed up
 * unchanged.
 */
#include "tools/corvane-cli/machine_feed.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <vector>

namespace tools {
namespace {

namespace fs = std::filesystem;

std::string folder(const char *variable, const char *otherwise) {
    const char *given = std::getenv(variable);
    return given && *given ? given : otherwise;
}

std::variant<MachineFeed, std::string> read(const fs::path &path) {
    std::ifstream in(path);
    if (!in) return path.string() + ": cannot read it: " + std::strerror(errno);
    MachineFeed feed;
    int number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        const auto at = [&] { return path.string() + ":" + std::to_string(number) + ": "; };
        if (line.empty() || line[0] == '#') continue;
        // Splits at the first '=' only, so a value may hold more of them. Nothing is trimmed: 'url
        // = X' has the key 'url ' and is refused as unknown.
        const auto eq = line.find('=');
        if (eq == std::string::npos) return at() + "not KEY=VALUE";
        const std::string key = line.substr(0, eq), value = line.substr(eq + 1);
        if (key == "url") {
            feed.url = value;
        } else if (key == "root") {
            // An absolute value replaces the parent folder in the join; a relative
            // root=../root.json in /etc/corvane/feed.conf gives /etc/root.json.
            feed.root =
                value.empty() ? std::nullopt : std::optional((path.parent_path() / value).lexically_normal().string());
        } else {
            return at() + "unknown key " + key + " (url=, root=)";
        }
    }
    if (feed.url.empty()) return path.string() + ": names no url=";
    return feed;
}

}  // namespace

std::variant<std::optional<MachineFeed>, std::string> machineFeed() {
    const fs::path own = fs::path(folder("CORVANE_SETTINGS_DIR", "/etc/corvane")) / "feed.conf";
    std::error_code ignored;
    std::vector<fs::path> found;
    if (fs::exists(own, ignored)) {
        found.push_back(own);
    } else {
        const fs::path vendors = folder("CORVANE_FEEDS_DIR", "/usr/share/corvane/feeds");
        // With the error code given, a missing folder yields no entries instead of throwing, and
        // the result is that no feed is set up.
        for (const auto &entry : fs::directory_iterator(vendors, ignored))
            if (entry.path().extension() == ".conf") found.push_back(entry.path());
        // Folder order is unspecified; sorting makes the message below name the same two files
        // each time.
        std::sort(found.begin(), found.end());
        if (found.size() > 1)
            return vendors.string() + ": " + std::to_string(found.size()) + " feeds (" + found[0].filename().string() +
                   ", " + found[1].filename().string() + "...): name the one to follow in " + own.string() +
                   " (url=, root=) or give --feed";
    }
    if (found.empty()) return std::optional<MachineFeed>();
    auto got = read(found[0]);
    if (auto *why = std::get_if<std::string>(&got)) return *why;
    return std::optional(std::get<MachineFeed>(got));
}

std::optional<std::string> useMachineFeed(FeedChoice &choice) {
    if (choice.url || choice.metadataUrl) return std::nullopt;
    auto machine = machineFeed();
    if (auto *why = std::get_if<std::string>(&machine)) return *why;
    const auto &feed = std::get<std::optional<MachineFeed>>(machine);
    if (!feed) return std::nullopt;
    choice.url = feed->url;
    if (!choice.root) choice.root = feed->root;
    return std::nullopt;
}

}  // namespace tools
