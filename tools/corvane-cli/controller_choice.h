#pragma once
// Which controllers a corvane-cli command takes: those attached, waited for
// under --wait or --expect, chosen by --serial, --path or --all, never
// guessed among several.
#include <optional>
#include <variant>
#include <vector>

#include "ispdll.h"
#include "tools/corvane-cli/settings.h"
#include "tools/run/flash_job.h"

namespace tools::cli {

// The attached controllers; nullopt when the library could not look
// (the session's last failure says why: out of descriptors is no empty list).
std::optional<std::vector<isp_device_entry>> attached(const Settings &s);

// The library's last call failed before any controller was asked.
Outcome lookFailed(const Settings &s);

// Waits for each controller asked for (any, when none was named), or under
// --expect N for N of them.
std::optional<Outcome> awaitControllers(const Settings &s);

// The controllers the command line chose, or why none can be used (said
// already): its status.
std::variant<std::vector<Target>, int> choose(const Settings &s);

}  // namespace tools::cli
