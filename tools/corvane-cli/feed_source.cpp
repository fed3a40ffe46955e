#include "tools/corvane-cli/feed_source.h"

#include <cstdlib>
#include <memory>

#include "ispdll.h"
#include "tools/run/owned_session.h"

namespace tools {
namespace {

// A fetched firmware's header as the library reads it, in a session of its
// own: the very reading (and the same trust in its signatures) the flash
// will make of these bytes.
std::optional<isp::feed::HeaderFacts> headerByLibrary(std::span<const std::uint8_t> file, std::string &why) {
    const OwnedSession session(isp_session_open());
    if (!session) {
        why = "out of memory";
        return std::nullopt;
    }
    isp_file_facts facts{};
    if (isp_session_load_image(session.get(), file.data(), file.size(), "the file", nullptr) != 0 ||
        isp_session_get_file_facts(session.get(), &facts) != 0) {
        why = isp_session_last_reason(session.get());
        return std::nullopt;
    }
    isp::feed::HeaderFacts header;
    header.board = static_cast<std::uint16_t>(facts.board);
    if (facts.version_known)
        header.version = isp::FirmwareVersion{static_cast<std::uint16_t>(facts.major),
                                              static_cast<std::uint16_t>(facts.minor),
                                              static_cast<std::uint16_t>(facts.patch)};
    return header;
}

}  // namespace

std::variant<std::unique_ptr<isp::feed::Client>, std::string> feedClient(const FeedChoice &choice) {
    isp::feed::FeedPlace place;
    if (choice.url) place = isp::feed::feedAt(*choice.url);
    if (choice.metadataUrl) place.metadataUrl = *choice.metadataUrl;
    if (choice.targetsUrl) place.targetsUrl = *choice.targetsUrl;
    if (place.metadataUrl.empty() || place.targetsUrl.empty())
        return std::string(
            "no feed: give --feed URL (or --feed-metadata URL and --feed-targets URL), or set url= in "
            "/etc/corvane/feed.conf");
    const std::string state = choice.state.value_or(isp::feed::defaultStateFolder(place.metadataUrl));
    if (choice.root)
        if (auto why = isp::feed::installFirstRoot(state, *choice.root)) return *why;
    isp::feed::FetchOptions options;
    if (choice.ca) options.caFile = *choice.ca;
    else if (const char *ca = std::getenv("CORVANE_FEED_CA"); ca && *ca) options.caFile = ca;
    return std::make_unique<isp::feed::Client>(place, state, headerByLibrary, options);
}

std::optional<std::string> refreshFeed(isp::feed::Client &feed) {
    auto refused = feed.refresh();
    if (!refused) return std::nullopt;
    // A failed fetch names its URL already; any other refusal, the file's name.
    return refused->check == isp::feed::Check::Fetch ? refused->reason
                                                     : feed.place().metadataUrl + "/" + refused->text();
}

std::variant<std::unique_ptr<isp::feed::Client>, std::string> openFeed(const FeedChoice &choice) {
    auto made = feedClient(choice);
    if (auto *client = std::get_if<std::unique_ptr<isp::feed::Client>>(&made))
        if (auto why = refreshFeed(**client)) return *why;
    return made;
}

}  // namespace tools
