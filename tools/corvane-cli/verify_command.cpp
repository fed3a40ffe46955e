/*
 * Tells whether one controller holds the image of a given file. The file is taken first and the
 * controller chosen next, and either step can end the command with its own status.
 * verifyController() then fills in the outcome and the held firmware's facts, and the status made
 * from that outcome picks the answer's wording and stream.
 */
#include <cstdio>
#include <functional>
#include <string>

#include "program/json.h"
#include "tools/corvane-cli/commands.h"
#include "tools/corvane-cli/controller_choice.h"
#include "tools/corvane-cli/device_commands.h"
#include "tools/corvane-cli/output.h"
#include "tools/corvane-cli/stage_view.h"
#include "tools/run/exit_status.h"
#include "tools/run/report.h"
#include "tools/run/worker_process.h"

namespace tools::cli {

namespace json = program::json;
using isp::flash::Stage;

int verify(const Settings &s, const std::string &file) {
    auto taken = takeImage(s, file);
    if (auto *status = std::get_if<int>(&taken)) return *status;
    const auto &image = std::get<tools::RunImage>(taken);
    auto choice = choose(s);
    if (auto *status = std::get_if<int>(&choice)) return *status;
    // Only the first chosen controller is verified. front() needs a list that is not empty, so
    // choose() has to answer with a status when it finds none.
    const auto chosen = std::get<std::vector<Target>>(choice).front();
    const Controller &target = chosen.controller;
    tools::catchStopSignals();
    Outcome o;
    isp_firmware_info held{};
    {
        // The block ends the view before the result is printed. std::ref passes this very view,
        // not a copy of it.
        StageView view(s);
        o = tools::verifyController(s.session, target, std::ref(view), &held);
    }
    const int status = tools::verifyStatus(o);
    const std::string versions =
        " (file " + firmwareText(image.firmware()) + "; controller " + firmwareText(held) + ")";
    if (s.json) {
        json::Object doc;
        doc.add("ok", status == 0).addText("file", file).add("controller", jsonEntry(chosen.entry, target.serial));
        // What was compared: the image, as info names its hash, and the file it came in.
        doc.add("file_firmware", jsonFirmware(image.firmware()))
            .add("file_sha256", tools::factsOf(file, image.facts()).fileSha256)
            .add("image_sha256", image.sha256())
            .add("controller_firmware", o.stage == Stage::Connect ? json::Value() : json::Value(jsonFirmware(held)));
        // Three answers: true for a match, false for a difference, and null where the comparison
        // came to no result.
        if (status == 0 || status == tools::kDiffers) doc.add("holds_image", status == 0);
        else doc.addNull("holds_image");
        addOutcome(doc, o, status);
        printJson(doc);
    } else if (status == 0) {
        if (!s.quiet) std::printf("%s holds %s%s\n", name(target).c_str(), file.c_str(), versions.c_str());
    } else if (status == tools::kDiffers) {
        if (!s.quiet)
            std::printf("%s does not hold %s%s: %s\n", name(target).c_str(), file.c_str(), versions.c_str(),
                        o.error.c_str());
    } else {
        // Printed under --quiet too, unlike the two answers above, which the exit status still
        // tells.
        std::fprintf(stderr, "corvane-cli: %s failed: %s\n", o.stageName(), o.error.c_str());
    }
    return status;
}

}  // namespace tools::cli
