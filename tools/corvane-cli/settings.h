#pragma once
// What a corvane-cli command was asked for: its options read once, and the
// command's own session (its looks, its checks, what it holds).
#include <cstddef>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "ispdll.h"
#include "tools/corvane-cli/feed_source.h"
#include "tools/corvane-cli/recording.h"
#include "tools/run/flash_job.h"

namespace tools::cli {

struct Settings {
    bool quiet = false, verbose = false, json = false, all = false;
    std::vector<std::string> wanted;  // serials and paths, as given
    std::optional<int> waitMs;
    std::size_t expect = 0;  // flash --all --expect N: how many to wait for
    bool each = false, dryRun = false, bootloader = false, allowOlder = false, isolate = false;
    std::string log;
    bool events = false;                              // flash: the event stream on stdout, then the --json document
    RecordChoice record = {};                         // flash: where its records go, and the names they carry
    FeedChoice feed;                                  // update, feed: the feed and its trusted metadata
    std::optional<isp::FirmwareVersion> feedVersion;  // update --version
    std::chrono::seconds feedRefresh{60};             // flash --each --feed-refresh
    isp_session *session = nullptr;                   // the command's own: its looks, its checks, what it holds
};

// A controller the command line chose: its entry, and the place and whole
// serial it is taken by and named by.
struct Target {
    isp_device_entry entry;
    Controller controller;
};

}  // namespace tools::cli
