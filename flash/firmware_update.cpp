#include "firmware_update.h"

#include "resource.h"

namespace corvane {

namespace {
constexpr std::int32_t kAppPages = 246;
constexpr std::int32_t kAppSize = 15744;
constexpr std::int32_t kStartApplication = 2;
}  // namespace

void FirmwareUpdate::OnOpenFirmware() {
    const auto path = host_.ChooseFirmwareFile();
    if (!path) return;
    std::int32_t out[6] = {0, 0, 0, 0, 0, 0};
    if (lib_.LoadFile(path->c_str(), &out[0], &out[1], &out[2], &out[3], &out[4], &out[5]) == -1) {
        host_.WindowMessageBox("FW File Open Failed!", "Failed!");
        return;
    }
    fileLoaded_ = true;
    host_.WindowMessageBox("FW File Opened!", "Success!");
}

bool FirmwareUpdate::WaitForTransfer() {
    std::int32_t last = 0;
    int unchanged = 0;
    for (;;) {
        host_.Pause(kPollMs);
        const std::int32_t progress = lib_.GetTransProgress();
        if (progress == 100) return true;
        if (progress == -1) return false;
        unchanged = progress == last ? unchanged + 1 : 0;
        last = progress;
        if (unchanged >= kStalledPolls) return false;
    }
}

std::int32_t FirmwareUpdate::ProgramAndWait() {
    const std::int32_t result = lib_.PartialProgram(0, kAppSize);
    if (result != 0) return result;
    return WaitForTransfer() ? 0 : -1;
}

void FirmwareUpdate::OnFlash() {
    if (!fileLoaded_) return host_.AppMessageBox("Please open the fireware file first!");
    if (!connected_) return host_.AppMessageBox("Unable connect to bootloader!");

    std::int32_t erase = lib_.EraseByPage(0, kAppPages, 0);
    if (erase == 0 && !WaitForTransfer()) erase = -1;
    if (erase == -1) return host_.AppMessageBox("Erase Error!");
    host_.SetLampGreen(IDC_LAMP_ERASE);

    if (ProgramAndWait() == -1) return host_.AppMessageBox("Programa Error!");
    host_.SetLampGreen(IDC_LAMP_PROGRAM);

    if (lib_.VerifyByPage(0, kAppPages, 0) != 0 || !WaitForTransfer()) return host_.AppMessageBox("Verify Error!");
    host_.SetLampGreen(IDC_LAMP_VERIFY);

    if (lib_.ExecuteProgramFrom(kStartApplication) == 0) lib_.SwitchToUserProgram();
    host_.SetLampGreen(IDC_LAMP_RUN);
    host_.WindowMessageBox("FW Flashed!", "Success!");
}

}  // namespace corvane
