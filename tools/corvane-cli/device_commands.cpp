#include "tools/corvane-cli/device_commands.h"

#include "program/stop_signals.h"
#include "protocol/stage.h"

namespace tools {

using isp::flash::Stage;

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

Outcome checkController(isp_session *s, const Controller &c, isp_firmware_info *held) {
    *held = {};
    return flashController(
        s, c, [](const char *, int) {},
        [&](const std::optional<isp_firmware_info> &said) {
            if (said) *held = *said;
        },
        [] { return 0; }, true);
}

}  // namespace tools
