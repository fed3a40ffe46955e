#pragma once
// "Open FW File" and "Flash": hands the chosen file to the library, then
// erases, programs, verifies and starts the controller, one lamp per stage.
#include <cstdint>
#include <optional>
#include <string>

#include "flash/connection.h"
#include "flash/isp_library.h"
#include "protocol/device.h"

namespace corvane {

// The stages of a flash, in the order they finish.
enum class Stage { Erase, Program, Verify, Run };

// What the sequence needs of the window.
class FlashHost {
public:
    virtual ~FlashHost() = default;
    // The stage's lamp turns green.
    virtual void SetLampGreen(Stage stage) = 0;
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
    // A transfer whose progress has not moved for ten times the library's
    // own reply timeout is given up.
    static constexpr int kStalledPolls = 10 * isp::device::kReplyTimeoutMs / kPollMs;

    FirmwareUpdate(IspLibrary &library, FlashHost &host, const Connection &connection)
        : library_(library), host_(host), connection_(connection) {}

    void OnOpenFirmware();
    void OnFlash();
    // Polls until the operation reports 100 (true), or fails: -1 from the
    // library, or no progress for kStalledPolls polls (false).
    bool WaitForTransfer();

    // A file was accepted once; it stays so for the window's life.
    bool fileLoaded() const { return fileLoaded_; }

private:
    std::int32_t ProgramAndWait();

    IspLibrary &library_;
    FlashHost &host_;
    const Connection &connection_;
    bool fileLoaded_ = false;
};

}  // namespace corvane
