#pragma once
// corvane-cli's use of a feed: what it offers a controller (update), what
// it offers per board (feed, --json too) and its targets fetched, checked,
// into a folder without flashing (feed fetch).
#include <optional>
#include <string>
#include <vector>

#include "feed/client.h"
#include "feed/offer.h"
#include "ispdll.h"

namespace tools {

// The feed's offer to a controller that holds held.
isp::feed::Offer offerTo(const isp::feed::Client &feed, const isp_firmware_info &held,
                         const std::optional<isp::FirmwareVersion> &wanted, bool allowOlder);

// The exit status; the listing on stdout.
int showFeed(const isp::feed::Client &feed, bool json);
int fetchTargets(const isp::feed::Client &feed, const std::vector<std::string> &names, const std::string &folder,
                 bool quiet);

}  // namespace tools
