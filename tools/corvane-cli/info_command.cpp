#include <cstdio>
#include <string>

#include "program/json.h"
#include "tools/corvane-cli/commands.h"
#include "tools/corvane-cli/controller_choice.h"
#include "tools/corvane-cli/output.h"
#include "tools/run/exit_status.h"
#include "tools/run/report.h"

namespace tools::cli {

namespace json = program::json;
using isp::flash::Stage;

int info(const Settings &s) {
    auto choice = choose(s);
    if (auto *status = std::get_if<int>(&choice)) return *status;
    const auto &target = std::get<std::vector<Target>>(choice).front().controller;
    if (s.verbose && !s.json) std::fprintf(stderr, "corvane-cli: using %s\n", name(target).c_str());
    isp_session *session = s.session;
    if (isp_session_connect_device(session, target.where.c_str(), target.serial.c_str()) != 0)
        return report(s, tools::failed(session, Stage::Connect));
    isp_device_info i{};
    isp_session_get_device_info(session, &i);
    isp_firmware_info held{};
    isp_session_get_firmware_info(session, ISP_FIRMWARE_HELD, &held);
    isp_session_disconnect_bootloader(session);
    const std::string &serial = target.serial;
    if (s.json) {
        printJson(
            json::Object().add("ok", true).add("controller", jsonInfo(i, serial).add("firmware", jsonFirmware(held))));
    } else {
        std::printf(
            "controller %s at %s%s\n  protocol %d, bootloader %d\n  %d pages of %d bytes for the application, "
            "flash %d bytes\n  verified application: %s\n",
            serial.empty() ? "(no serial)" : serial.c_str(), i.where, i.emulated ? " (emulated)" : "",
            i.protocol_version, i.bootloader_version, i.app_pages, i.page_size, i.flash_size,
            i.app_valid ? "yes" : "no");
        if (held.says) std::printf("  board %d, application version %s\n", held.board, heldVersionText(held).c_str());
        else std::printf("  board and application version: not said (a controller of protocol 1)\n");
    }
    return tools::kOk;
}

}  // namespace tools::cli
