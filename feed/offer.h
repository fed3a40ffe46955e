#pragma once
// What a feed offers a controller: of the targets that are firmware for
// its board (or for any board: board 0), the newest, when it is newer than what the controller holds;
// or the one of a version asked for, older only when that is allowed.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "feed/metadata.h"

namespace isp::feed {

struct UpToDate {};  // the controller holds the newest for its board already

// The target to flash, UpToDate, or why there is none (no firmware for the
// board, no such version, an older one not allowed).
using Offer = std::variant<Target, UpToDate, std::string>;

// held: the version the controller holds, when it says one.
Offer offerFor(const std::vector<Target> &targets, std::uint16_t board, const std::optional<FirmwareVersion> &held,
               const std::optional<FirmwareVersion> &wanted, bool allowOlder);

// The firmware targets for each board, newest first.
std::vector<std::pair<std::uint16_t, std::vector<Target>>> firmwareByBoard(const std::vector<Target> &targets);

}  // namespace isp::feed
