#pragma once
// The library's calls, as a failure names the step that failed: each call
// has the name of its 1.x form (the default session's) and of its session
// form, and the text of a failure starts with the name of the call that was
// made. Outcomes travel as this number and a kind; the name is written only
// when the text is asked for.
#include <cstdint>

namespace isp {

enum class Call : std::uint8_t {
    None,  // a reason that names no call
    Connect,
    ConnectDevice,
    Load,
    LoadImage,
    LoadFd,
    Erase,
    Program,
    Verify,
    ExecuteFrom,
    SwitchToUser,
    DeviceInfo,
    ImageInfo,
    ImageSha256,
    FileFacts,
    List,
    WaitDevice,
    DeviceSerial,
    WaitChange,
    FirmwareInfo,
    CheckFirmware,
    Flash,
};

// Which names a library's failures use.
enum class Names : std::uint8_t { Classic, Session };

// "EraseByPage" or "isp_session_erase_by_page"; "" for Call::None.
const char *callName(Call call, Names names);

}  // namespace isp
