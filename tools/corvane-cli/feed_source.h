#pragma once
// corvane-cli's feed: where it is (--feed URL, or --feed-metadata and
// --feed-targets apart), the trusted metadata's folder (--feed-state DIR, else
// the user's state folder), the first root to trust (--feed-root FILE), the
// CA to trust instead of the system's (--feed-ca FILE or CORVANE_FEED_CA, for
// a feed on a test's or a line's own host); refreshed before it is used.
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "feed/client.h"

namespace tools {

struct FeedChoice {
    std::optional<std::string> url, metadataUrl, targetsUrl, state, root, ca;
};

// The feed's client, not refreshed yet (its first root installed where
// --feed-root named one); or why not.
std::variant<std::unique_ptr<isp::feed::Client>, std::string> feedClient(const FeedChoice &choice);
// Refreshes it: nullopt, or why not (naming the step and check).
std::optional<std::string> refreshFeed(isp::feed::Client &feed);
// The feed's client, refreshed; or why not.
std::variant<std::unique_ptr<isp::feed::Client>, std::string> openFeed(const FeedChoice &choice);

}  // namespace tools
