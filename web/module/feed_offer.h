#pragma once
// The page's "newest firmware for this controller": the feed on the page's
// own origin, refreshed by the tools' client (feed/client.h) from the root
// built into the page, its newest target for the controller's board
// fetched and checked, then checked as an opened file is (checkFile), so
// that the flash that follows is the opened file's.
#include <string>

#include "web/module/flasher.h"

namespace web {

// Where the module keeps a feed's trusted metadata while a call runs;
// feed_api.js fills it from the browser's storage before and copies it
// back after (the client writes it only once every check passed).
constexpr char kFeedStateFolder[] = "/tmp/corvane-feed";

// feedUrl: the feed's folder (holding metadata/ and targets/); root: the
// text of the page's root.json; held: the version the controller says it
// holds, "" when it says none.
std::string newestFirmware(Flasher &flasher, const std::string &feedUrl, const std::string &root, int board,
                           const std::string &held);

}  // namespace web
