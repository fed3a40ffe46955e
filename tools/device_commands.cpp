/*
 * Runs the work on one controller that needs no programming: verifying, starting and checking it
 * against a loaded image. Each function makes its own connection on the caller's session and
 * reports through an Outcome, whose stage says where it stopped.
 */
#include "tools/device_commands.h"

#include "program/stop_signals.h"
#include "protocol/stage.h"

namespace tools {

using isp::flash::Stage;

// held is cleared first, so a failed connection leaves no old data in it. Its query's status is
// not looked at: verification goes on without that information. The disconnect follows however the
// operation ended.
Outcome verifyController(isp_session *s, const Controller &c, const Progress &progress, isp_firmware_info *held) {
    *held = {};
    if (isp_session_connect_device(s, c.where.c_str(), c.serial.c_str()) != 0) return failed(s, Stage::Connect);
    isp_session_get_firmware_info(s, ISP_FIRMWARE_HELD, held);
    if (isp_session_verify_by_page(s, 0, ISP_APP_PAGES, 0) != 0) return failed(s, Stage::Verify);
    Outcome o = followOperation(s, Stage::Verify, progress, program::stop::requested);
    isp_session_disconnect_bootloader(s);
    return o;
}

Outcome startController(isp_session *s, const Controller &c, int target) {
    if (isp_session_connect_device(s, c.where.c_str(), c.serial.c_str()) != 0) return failed(s, Stage::Connect);
    if (isp_session_execute_program_from(s, target) != 0) {
        Outcome o = failed(s, Stage::Start);
        // This one refusal has a remedy the user can apply, so it gets its own text, with the
        // library's kept in parentheses.
        if (o.kind == ISP_ERR_NOT_VERIFIED)
            o.error =
                "the controller refused: it starts only an application verified since it was last programmed; "
                "flash it (" +
                o.error + ")";
        return o;
    }
    if (isp_session_switch_to_user_program(s) != 0) return failed(s, Stage::Start);
    return {};
}

Outcome checkController(isp_session *s, const Controller &c, isp_device_info *info, isp_firmware_info *held) {
    *info = {};
    *held = {};
    if (isp_session_connect_device(s, c.where.c_str(), c.serial.c_str()) != 0) return failed(s, Stage::Connect);
    isp_session_get_firmware_info(s, ISP_FIRMWARE_HELD, held);
    isp_image_info image{};
    Outcome o;
    if (isp_session_get_device_info(s, info) != 0 || isp_session_get_image_info(s, &image) != 0) {
        // The second query is skipped when the first fails, so the reason read here belongs to the
        // call that failed. Like the branches below, this one falls through to the single
        // disconnect at the end.
        o = {Stage::Connect, isp_session_last_reason(s), isp_session_last_error_code(s)};
    } else if (info->page_size != ISP_PAGE_SIZE || info->app_pages != ISP_APP_PAGES) {
        o = {Stage::Connect,
             "the controller has " + std::to_string(info->app_pages) + " pages of " + std::to_string(info->page_size) +
                 " bytes, not the " + std::to_string(ISP_APP_PAGES) + " of " + std::to_string(ISP_PAGE_SIZE) +
                 " this firmware is for",
             ISP_ERR_UNSUPPORTED};
    } else if (image.last_address >= info->app_pages * info->page_size) {
        // last_address is the image's last byte, not one past it, hence >= in the test: with 4
        // pages of 1024 bytes, 4095 fits and 4096 does not.
        o = {Stage::Load, "the image ends past the controller's application region", ISP_ERR_BAD_FILE};
    } else if (isp_session_check_firmware(s) != 0) {
        // The refusal a flash would meet before its erase.
        o = refusedAtCheck(s);
    }
    isp_session_disconnect_bootloader(s);
    return o;
}

}  // namespace tools
