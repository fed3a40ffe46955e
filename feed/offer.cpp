/*
 * Picks the firmware a controller should get. firmwareByBoard() keeps the targets that name both a
 * board and a version and sorts each board's newest first; offerFor() joins the lists that suit
 * the board, chooses one target and weighs it against the version held.
 */
#include "feed/offer.h"

#include <algorithm>
#include <map>

namespace isp::feed {

std::vector<std::pair<std::uint16_t, std::vector<Target>>> firmwareByBoard(const std::vector<Target> &targets) {
    std::map<std::uint16_t, std::vector<Target>> boards;
    // Both optionals must be set here, as the sorting below and offerFor() dereference them
    // unchecked.
    for (const auto &t : targets)
        if (t.board && t.version) boards[*t.board].push_back(t);
    std::vector<std::pair<std::uint16_t, std::vector<Target>>> out;
    for (auto &[board, list] : boards) {
        std::stable_sort(list.begin(), list.end(),
                         [](const Target &a, const Target &b) { return *a.version > *b.version; });
        out.emplace_back(board, std::move(list));
    }
    return out;
}

Offer offerFor(const std::vector<Target> &targets, std::uint16_t board, const std::optional<FirmwareVersion> &held,
               const std::optional<FirmwareVersion> &wanted, bool allowOlder) {
    // A file for board 0 is for any board.
    std::vector<Target> mine;
    for (const auto &[b, list] : firmwareByBoard(targets))
        if (b == board || b == 0) mine.insert(mine.end(), list.begin(), list.end());
    // Joining two sorted lists does not give a sorted one: 1.0 for board 0 comes before 2.0 for
    // board 5. Among equal versions the stable sort keeps board 0's file first.
    std::stable_sort(mine.begin(), mine.end(),
                     [](const Target &a, const Target &b) { return *a.version > *b.version; });
    if (mine.empty()) return "the feed offers no firmware for board " + std::to_string(board);
    const Target *chosen = &mine.front();
    if (wanted) {
        auto it = std::find_if(mine.begin(), mine.end(), [&](const Target &t) { return *t.version == *wanted; });
        if (it == mine.end())
            return "the feed offers no version " + versionText(*wanted) + " for board " + std::to_string(board);
        chosen = &*it;
    }
    // When no version is held, neither comparison applies and the chosen target is offered.
    if (held && *chosen->version == *held) return UpToDate{};
    if (held && *chosen->version < *held) {
        if (!wanted) return UpToDate{};  // it holds something newer than the feed's newest
        if (!allowOlder)
            return "version " + versionText(*wanted) + " is older than the " + versionText(*held) +
                   " the controller holds (--allow-older takes it)";
    }
    return *chosen;
}

}  // namespace isp::feed
