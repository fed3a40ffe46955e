/*
 * Brings the chosen controllers to what the release feed offers each of them. The feed is opened
 * and the choice made once; then each controller in turn is connected to, asked what it holds and
 * let go again, and its offer decides between a refusal, nothing to do, and a download handed to
 * flashImage(). One controller's failure is reported and the loop goes on to the next.
 */
#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>

#include "feed/client.h"
#include "program/json.h"
#include "tools/corvane-cli/commands.h"
#include "tools/corvane-cli/controller_choice.h"
#include "tools/corvane-cli/feed_commands.h"
#include "tools/corvane-cli/feed_source.h"
#include "tools/corvane-cli/output.h"
#include "tools/run/flash_job.h"
#include "tools/run/report.h"

namespace tools::cli {

namespace json = program::json;
using isp::flash::Stage;

// update: each chosen controller given the feed's newest for its board
// (or --version's), through the one flash path; one that holds it already
// is left as it is.
int update(const Settings &s) {
    auto opened = tools::openFeed(s.feed);
    if (auto *why = std::get_if<std::string>(&opened)) return report(s, {Stage::Load, *why, ISP_ERR_BAD_FILE});
    const auto &feed = *std::get<std::unique_ptr<isp::feed::Client>>(opened);
    auto choice = choose(s);
    if (auto *status = std::get_if<int>(&choice)) return *status;
    // The highest status is the command's: 0, 2 and 1 from three controllers would give 2, so a
    // later success cannot hide an earlier failure.
    int worst = 0;
    for (const auto &target : std::get<std::vector<Target>>(choice)) {
        const Controller &c = target.controller;
        if (isp_session_connect_device(s.session, c.where.c_str(), c.serial.c_str()) != 0) {
            worst = std::max(worst, report(s, tools::failed(s.session, Stage::Connect)));
            continue;
        }
        isp_firmware_info held{};
        isp_session_get_firmware_info(s.session, ISP_FIRMWARE_HELD, &held);
        // The connection served only to read the held firmware, so it is closed before the offer
        // is worked out and the target fetched.
        isp_session_disconnect_bootloader(s.session);
        const auto offer = tools::offerTo(feed, held, s.feedVersion, s.allowOlder);
        if (auto *why = std::get_if<std::string>(&offer)) {
            worst = std::max(worst, report(s, {Stage::Load, name(c) + ": " + *why, ISP_ERR_WRONG_BOARD}));
            continue;
        }
        if (std::holds_alternative<isp::feed::UpToDate>(offer)) {
            if (s.json)
                printJson(json::Object()
                              .add("ok", true)
                              .add("controller", jsonEntry(target.entry, c.serial))
                              .add("up_to_date", true)
                              .add("controller_firmware", jsonFirmware(held)));
            else if (!s.quiet)
                std::printf("%s: already up to date (%s)\n", name(c).c_str(), firmwareText(held).c_str());
            // worst is left alone: a controller that is up to date counts as a success.
            continue;
        }
        const auto &chosen = std::get<isp::feed::Target>(offer);
        // Fetched inside the loop, since controllers with different boards may be offered
        // different targets.
        auto bytes = feed.fetchTarget(chosen);
        if (auto *refused = std::get_if<isp::feed::Refusal>(&bytes)) {
            worst = std::max(worst, report(s, {Stage::Load, refused->text(), ISP_ERR_BAD_FILE}));
            continue;
        }
        auto taken = tools::RunImage::take(s.session, std::get<std::vector<std::uint8_t>>(bytes), chosen.name);
        if (const auto *o = std::get_if<Outcome>(&taken)) {
            sayNotes(s);
            worst = std::max(worst, report(s, *o, json::Object().addText("file", chosen.name)));
            continue;
        }
        // A list of this one controller, as the image was chosen for what it alone holds.
        worst = std::max(worst, flashImage(s, chosen.name, std::get<tools::RunImage>(taken), {target}));
    }
    return worst;
}

}  // namespace tools::cli
