/*
 * Starts one chosen controller, either in its bootloader or in its user program, and reports how
 * that went. The choice comes first and may end the command with its own status; the start's
 * outcome then goes to report() or to a success line.
 */
#include <cstdio>

#include "program/json.h"
#include "tools/corvane-cli/commands.h"
#include "tools/corvane-cli/controller_choice.h"
#include "tools/corvane-cli/device_commands.h"
#include "tools/corvane-cli/output.h"
#include "tools/run/exit_status.h"
#include "tools/run/report.h"

namespace tools::cli {

namespace json = program::json;

int start(const Settings &s) {
    auto choice = choose(s);
    if (auto *status = std::get_if<int>(&choice)) return *status;
    const auto chosen = std::get<std::vector<Target>>(choice).front();
    const Controller &target = chosen.controller;
    const Outcome o =
        tools::startController(s.session, target, s.bootloader ? ISP_START_BOOTLOADER : ISP_START_APPLICATION);
    // Built before the outcome is looked at, because the failure report and the success document
    // both carry it.
    const auto controller = json::Object().add("controller", jsonEntry(chosen.entry, target.serial));
    if (!o.ok()) return report(s, o, controller);
    const char *into = s.bootloader ? "bootloader" : "application";
    if (s.json) printJson(json::Object().add("ok", true).add("started", into).append(controller));
    else if (!s.quiet)
        std::printf(s.bootloader ? "restarted %s into its bootloader\n" : "started the user program of %s\n",
                    name(target).c_str());
    return tools::kOk;
}

}  // namespace tools::cli
