#include "tools/device_commands.h"

namespace tools {

Outcome verifyController(const std::string &where, const Progress &progress, isp_firmware_info *held) {
    *held = {};
    if (isp_connect_device(where.c_str()) != 0) return failed(kConnect, "connect");
    isp_get_firmware_info(ISP_FIRMWARE_HELD, held);
    if (VerifyByPage(0, ISP_APP_PAGES, 0) != 0) return failed(kVerify, "verify");
    Outcome o = followOperation("verify", kVerify, progress);
    // The device's own answer that its CRC differs, as against a link that failed.
    if (o.status == kVerify && o.kind == ISP_ERR_VERIFY_MISMATCH) o.status = kDiffers;
    DisConnectBootloader();
    return o;
}

Outcome startController(const std::string &where, int target) {
    if (isp_connect_device(where.c_str()) != 0) return failed(kConnect, "connect");
    if (ExecuteProgramFrom(target) != 0) {
        Outcome o = failed(kStart, "start");
        if (o.error.find("not verified") != std::string::npos)
            o.error =
                "the controller refused: it starts only an application verified since it was last "
                "programmed; flash it (" +
                o.error + ")";
        return o;
    }
    if (SwitchToUserProgram() != 0) return failed(kStart, "start");
    return {};
}

Outcome heldFirmware(const std::string &where, isp_firmware_info *held) {
    *held = {};
    if (isp_connect_device(where.c_str()) != 0) return failed(kConnect, "connect");
    isp_get_firmware_info(ISP_FIRMWARE_HELD, held);
    DisConnectBootloader();
    return {};
}

Outcome checkController(const std::string &where, isp_device_info *info, isp_firmware_info *held) {
    *info = {};
    *held = {};
    if (isp_connect_device(where.c_str()) != 0) return failed(kConnect, "connect");
    isp_get_firmware_info(ISP_FIRMWARE_HELD, held);
    isp_image_info image{};
    Outcome o;
    if (isp_get_device_info(info) != 0 || isp_get_image_info(&image) != 0) {
        o = {kConnect, "connect", isp_last_error(), isp_last_error_code()};
    } else if (info->page_size != ISP_PAGE_SIZE || info->app_pages != ISP_APP_PAGES) {
        o = {kConnect, "connect",
             "the controller has " + std::to_string(info->app_pages) + " pages of " + std::to_string(info->page_size) +
                 " bytes, not the " + std::to_string(ISP_APP_PAGES) + " of " + std::to_string(ISP_PAGE_SIZE) +
                 " this firmware is for",
             ISP_ERR_UNSUPPORTED};
    } else if (image.last_address >= info->app_pages * info->page_size) {
        o = {kLoad, "load", "the image ends past the controller's application region", ISP_ERR_BAD_FILE};
    } else if (isp_check_firmware() != 0) {
        // The refusal a flash would meet before its erase.
        o = refusedAtCheck();
    }
    DisConnectBootloader();
    return o;
}

}  // namespace tools
