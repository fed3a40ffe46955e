#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <unistd.h>

#include "program/json.h"
#include "program/streams.h"
#include "records/stage_clock.h"
#include "tools/corvane-cli/commands.h"
#include "tools/corvane-cli/controller_choice.h"
#include "tools/corvane-cli/device_commands.h"
#include "tools/corvane-cli/gang.h"
#include "tools/corvane-cli/output.h"
#include "tools/corvane-cli/recording.h"
#include "tools/corvane-cli/stage_view.h"
#include "tools/run/exit_status.h"
#include "tools/run/report.h"
#include "tools/run/worker_process.h"

namespace tools::cli {

namespace json = program::json;
using isp::flash::Stage;

namespace {

// `held`: what the controller held before, as it said.
json::Object resultJson(const Target &t, const Outcome &o, const std::optional<isp_firmware_info> &held) {
    json::Object r;
    r.add("controller_firmware", held ? json::Value(jsonFirmware(*held)) : json::Value())
        .add("controller", jsonEntry(t.entry, t.controller.serial))
        .add("ok", o.ok());
    addOutcome(r, o);
    return r;
}

// flash --dry-run: every check of a flash, on each chosen controller; nothing erased.
int dryRun(const Settings &s, const std::string &file, const tools::RunImage &run, const std::vector<Target> &targets,
           Recording &recording) {
    isp_image_info image{};
    isp_session_get_image_info(s.session, &image);
    int worst = 0;
    json::Array results;
    for (const auto &target : targets) {
        const Controller &t = target.controller;
        isp_firmware_info held{};
        const records::StageClock clock;
        const Outcome o = checkController(s.session, t, &held);
        const bool asked = o.stage != Stage::Connect;
        const auto record = recording.recordOf(t, o, asked ? std::optional(held) : std::nullopt, clock, true);
        worst = std::max({worst, tools::exitStatus(o), recording.write(record).status});
        results.emplace_back(resultJson(target, o, asked ? std::optional(held) : std::nullopt));
        if (s.json) continue;
        if (s.verbose && asked && !held.says)
            std::fprintf(stderr, "corvane-cli: %s: %s: neither board nor version checked\n", name(t).c_str(),
                         firmwareText(held).c_str());
        if (!o.ok())
            std::fprintf(stderr, "corvane-cli: %s: %s failed: %s\n", name(t).c_str(), o.stageName(), o.error.c_str());
        else if (!s.quiet)
            std::printf(
                "%s: would erase %d pages, program %d bytes of %s (%s) over %s, verify and start; nothing "
                "written\n",
                name(t).c_str(), ISP_APP_PAGES, image.image_size, file.c_str(), firmwareText(run.firmware()).c_str(),
                held.says ? ("version " + heldVersionText(held) + " on board " + std::to_string(held.board)).c_str()
                          : "an application of unsaid version (protocol 1)");
    }
    if (s.json)
        printJson(json::Object()
                      .add("ok", worst == 0)
                      .add("status", worst)
                      .add("dry_run", true)
                      .addText("file", file)
                      .add("image_size", image.image_size)
                      .add("pages", image.page_count)
                      .add("results", results)
                      .add("file_firmware", jsonFirmware(run.firmware())));
    return worst;
}

}  // namespace

std::variant<tools::RunImage, int> takeImage(const Settings &s, const std::string &file) {
    auto taken = tools::RunImage::take(s.session, file);
    if (const auto *o = std::get_if<Outcome>(&taken)) {
        sayNotes(s);  // what the trusted-key folders held that is no key
        return report(s, *o, json::Object().addText("file", file));
    }
    return std::move(std::get<tools::RunImage>(taken));
}

int flashImage(const Settings &s, const std::string &file, const tools::RunImage &image,
               const std::vector<Target> &targets) {
    const auto fileField = json::Object().addText("file", file);
    const isp_firmware_info incoming = image.firmware();
    // Opened before any controller is touched: a place that cannot take a
    // record stops the flash before it starts.
    auto opened = Recording::open(s.record, tools::factsOf(file, image.facts()));
    if (auto *e = std::get_if<records::Error>(&opened))
        return report(s, kLogFailed, "record", ISP_ERR_NONE, e->text(), fileField);
    auto &recording = std::get<Recording>(opened);
    if (s.dryRun) return dryRun(s, file, image, targets, recording);
    std::vector<Controller> chosen;
    for (const auto &t : targets) chosen.push_back(t.controller);
    // From the first word about the flash on, nothing it writes may end the
    // process half way: a stop signal or a reader gone aborts it cleanly.
    tools::catchStopSignals();
    const bool talk = !s.quiet && !s.json;
    if (talk)
        for (const auto &c : chosen) program::streams::errorLine("flashing " + name(c));
    // What each controller holds, as the connection that flashes it found it
    // (the flash changes it): said as it is taken, kept for the document.
    const auto sayHeld = [&](std::size_t i, const isp_firmware_info &held) {
        if (!talk) return;
        const std::string who = chosen.size() > 1 ? name(chosen[i]) + ": " : "  ";
        program::streams::errorLine(who + "file: " + firmwareText(incoming) + "; controller: " + firmwareText(held));
        if (s.verbose && !held.says)
            program::streams::errorLine(who + "neither board nor version checked: the controller does not say");
    };

    std::vector<tools::GangResult> results;
    if (chosen.size() == 1) {
        StageView stages(s);
        tools::GangView view{false, false, s.events, std::ref(stages), sayHeld};
        results = tools::flashAll(image.fd(), chosen, view, {s.allowOlder, s.isolate, &recording});
    } else {
        // Lines as the workers take their controllers, unless bars are drawn:
        // then once the bars are done.
        const bool bars = talk && isatty(STDERR_FILENO);
        tools::GangView view{bars, talk && !bars, s.events, nullptr, nullptr};
        if (!bars) view.taken = sayHeld;
        results = tools::flashAll(image.fd(), chosen, view, {s.allowOlder, s.isolate, &recording});
        if (bars)
            for (std::size_t i = 0; i < results.size(); ++i)
                if (results[i].held) sayHeld(i, *results[i].held);
    }

    // Each controller's record was committed before it was reported done.
    int worst = recording.status();
    json::Array documents;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const auto &o = results[i].outcome;
        worst = std::max(worst, tools::exitStatus(o));
        // Its record first: the outcome stays the document's last members.
        documents.emplace_back(
            json::Object()
                .add("record_id", results[i].recordId.empty() ? json::Value() : json::Value(results[i].recordId))
                .append(resultJson(targets[i], o, results[i].held)));
        if (s.json) continue;
        const std::string who = chosen.size() > 1 ? name(chosen[i]) + ": " : "";
        if (!o.ok())
            std::fprintf(stderr, "corvane-cli: %s%s failed: %s\n", who.c_str(), o.stageName(), o.error.c_str());
        else if (!s.quiet)
            std::printf("%sflashed %s; the controller has left its bootloader and started its new program\n",
                        who.c_str(), file.c_str());
    }
    if (s.json)
        printJson(json::Object()
                      .add("ok", worst == 0)
                      .add("status", worst)
                      .append(fileField)
                      .add("results", std::move(documents))
                      .add("file_firmware", jsonFirmware(incoming))
                      .add("file_sha256", recording.facts().fileSha256)
                      .add("image_sha256", image.sha256()));
    return worst;
}

int flash(const Settings &s, const std::string &file) {
    // Read, sealed and checked once here: a bad file is one error, not one
    // per controller, and what was checked is what every controller gets.
    auto taken = takeImage(s, file);
    if (auto *status = std::get_if<int>(&taken)) return *status;
    const auto &image = std::get<tools::RunImage>(taken);
    auto choice = choose(s);
    if (auto *status = std::get_if<int>(&choice)) return *status;
    return flashImage(s, file, image, std::get<std::vector<Target>>(choice));
}

}  // namespace tools::cli
