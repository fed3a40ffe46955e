#include <optional>
#include <string>

#include "program/streams.h"
#include "tools/corvane-cli/commands.h"
#include "tools/corvane-cli/station.h"
#include "tools/run/report.h"

namespace tools::cli {

// flash --each: the station, flashing the file given (read, sealed and
// checked here once, as for flash) or, following a feed (--feed), the
// feed's newest release from the file or from the feed's first release on.
int station(const Settings &s, const std::string &file, bool followFeed) {
    std::optional<tools::RunImage> image;
    if (!file.empty() || !followFeed) {
        auto taken = takeImage(s, file);
        if (auto *status = std::get_if<int>(&taken)) return *status;
        image.emplace(std::move(std::get<tools::RunImage>(taken)));
        if (!s.quiet && !s.json) program::streams::errorLine(file + ": " + firmwareText(image->firmware()));
    }
    tools::StationSettings settings;
    settings.file = file;
    settings.logPath = s.log;
    settings.json = s.json;
    settings.quiet = s.quiet;
    settings.verbose = s.verbose;
    settings.events = s.events;
    settings.allowOlder = s.allowOlder;
    settings.record = s.record;
    if (image) {
        settings.image = image->fd();
        settings.imageSha256 = image->sha256();
        settings.firmware = image->firmware();
        settings.facts = image->facts();
    }
    if (followFeed) settings.feed = s.feed;
    settings.feedRefresh = s.feedRefresh;
    return tools::runStation(settings);
}

}  // namespace tools::cli
