#pragma once
// "Open FW File" and "Flash": hands the chosen file to the library, then
// erases, programs, verifies and starts the controller, one lamp per stage.
#include <cstdint>
#include <optional>
#include <string>

#include "isp_library.h"

namespace corvane {

// What the sequence needs of the window.
class FlashHost {
public:
    virtual ~FlashHost() = default;
    virtual void SetLampGreen(unsigned controlId) = 0;
    // Caption: the application's title; exclamation icon.
    virtual void AppMessageBox(const std::string &text) = 0;
    // Explicit caption, no icon.
    virtual void WindowMessageBox(const std::string &text, const std::string &caption) = 0;
    // The path the user picked in the open-file dialog; nullopt on cancel.
    virtual std::optional<std::string> ChooseFirmwareFile() = 0;
    virtual void Pause(int milliseconds) = 0;
};

class FirmwareUpdate {
public:
    static constexpr int kPollMs = 10;
    // A transfer whose progress has not moved for this many polls (at least
    // 10 s, ten times the library's own reply timeout) is given up.
    static constexpr int kStalledPolls = 1000;

    FirmwareUpdate(IspLibrary &library, FlashHost &host, bool &fileLoaded, const bool &connected)
        : lib_(library), host_(host), fileLoaded_(fileLoaded), connected_(connected) {}

    void OnOpenFirmware();
    void OnFlash();
    std::int32_t ProgramAndWait();
    // Polls until the operation reports 100 (true), or fails: -1 from the
    // library, or no progress for kStalledPolls polls (false).
    bool WaitForTransfer();

private:
    IspLibrary &lib_;
    FlashHost &host_;
    bool &fileLoaded_;
    const bool &connected_;
};

}  // namespace corvane
