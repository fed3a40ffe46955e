/*
 * Maps a call's number and a naming style to the function name that a failure text starts with.
 * The results are string literals: they live as long as the program, and nobody frees them.
 */
#include "ispdll/src/calls.h"

namespace isp {

const char *callName(Call call, Names names) {
    // Calls that exist in both forms choose by this flag: Call::Verify gives "VerifyByPage" for
    // Names::Classic and "isp_session_verify_by_page" for Names::Session. Calls with a session
    // form alone ignore it and give that name either way.
    const bool s = names == Names::Session;
    // There is no default case, so a compiler that checks switches over enums can point out a Call
    // added without a name.
    switch (call) {
    case Call::None: return "";
    case Call::Connect: return s ? "isp_session_connect_to_bootloader" : "ConnectToBootloader";
    case Call::ConnectDevice: return s ? "isp_session_connect_device" : "isp_connect_device";
    case Call::Load: return s ? "isp_session_load_file" : "LoadFile";
    case Call::LoadImage: return "isp_session_load_image";
    case Call::LoadFd: return "isp_session_load_fd";
    case Call::Erase: return s ? "isp_session_erase_by_page" : "EraseByPage";
    case Call::Program: return s ? "isp_session_partial_program" : "PartialProgram";
    case Call::Verify: return s ? "isp_session_verify_by_page" : "VerifyByPage";
    case Call::ExecuteFrom: return s ? "isp_session_execute_program_from" : "ExecuteProgramFrom";
    case Call::SwitchToUser: return s ? "isp_session_switch_to_user_program" : "SwitchToUserProgram";
    case Call::DeviceInfo: return s ? "isp_session_get_device_info" : "isp_get_device_info";
    case Call::ImageInfo: return s ? "isp_session_get_image_info" : "isp_get_image_info";
    case Call::ImageSha256: return "isp_session_get_image_sha256";
    case Call::FileFacts: return "isp_session_get_file_facts";
    case Call::List: return s ? "isp_session_list_devices" : "isp_list_devices";
    case Call::WaitDevice: return s ? "isp_session_wait_device" : "isp_wait_device";
    case Call::DeviceSerial: return s ? "isp_session_device_serial" : "isp_device_serial";
    case Call::WaitChange: return s ? "isp_session_wait_device_change" : "isp_wait_device_change";
    case Call::FirmwareInfo: return s ? "isp_session_get_firmware_info" : "isp_get_firmware_info";
    case Call::CheckFirmware: return s ? "isp_session_check_firmware" : "isp_check_firmware";
    case Call::Flash: return "isp_session_flash";
    }
    // Reached only by a number that is no Call enumerator; the empty string matches Call::None.
    return "";
}

}  // namespace isp
