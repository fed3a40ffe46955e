/*
 * Loads a chosen firmware file, then flashes it in stages that each stop the sequence with a
 * message box on failure. OnOpenFirmware() sets fileLoaded_, which OnFlash() requires together
 * with a live connection_. Erase, program and verify only start work in the library, so each is
 * followed by WaitForTransfer() before its lamp changes.
 */
#include "flash/firmware_update.h"

namespace corvane {
namespace {

constexpr std::int32_t kAppPages = isp::device::kAppPages;
constexpr std::int32_t kAppSize = isp::device::kAppSize;
constexpr std::int32_t kStartApplication = isp::device::kStartApplication;

// What LoadFile tells of the image; the window has no use for it, but the
// library is always given somewhere to write it, zeroed first.
struct ImageFacts {
    std::int32_t imageSize = 0;
    std::int32_t firstAddress = 0;
    std::int32_t lastAddress = 0;
    std::int32_t crc32 = 0;
    std::int32_t pageCount = 0;
    std::int32_t formatVersion = 0;
};

// A message, and under it why the library refused the file, when it said.
std::string withRefusal(const char *message, const IspLibrary &library) {
    const std::string why = library.refusal();
    return why.empty() ? message : message + std::string("\n\n") + why;
}

}  // namespace

void FirmwareUpdate::OnOpenFirmware() {
    const auto path = host_.ChooseFirmwareFile();
    if (!path) return;
    ImageFacts facts;
    if (library_.LoadFile(path->c_str(), &facts.imageSize, &facts.firstAddress, &facts.lastAddress, &facts.crc32,
                          &facts.pageCount, &facts.formatVersion) == -1) {
        host_.WindowMessageBox(withRefusal("FW File Open Failed!", library_), "Failed!");
        return;
    }
    // Reached only on success; a later refused file leaves it set, as the library keeps the image
    // it accepted before.
    fileLoaded_ = true;
    host_.WindowMessageBox("FW File Opened!", "Success!");
}

bool FirmwareUpdate::WaitForTransfer() {
    std::int32_t last = 0;
    int unchanged = 0;
    for (;;) {
        host_.Pause(kPollMs);
        const std::int32_t progress = library_.GetTransProgress();
        if (progress == 100) return true;
        if (progress == -1) return false;
        // Counts consecutive polls without movement: readings 40, 40, 40, 41 give 0, 1, 2, 0. As
        // last starts at 0, a first reading of 0 already counts as one.
        unchanged = progress == last ? unchanged + 1 : 0;
        last = progress;
        if (unchanged >= kStalledPolls) return false;
    }
}

std::int32_t FirmwareUpdate::ProgramAndWait() {
    // Covers the whole region, not just the image: the library writes 0xFF past the image's end,
    // which the full verify then compares.
    const std::int32_t result = library_.PartialProgram(0, kAppSize);
    if (result != 0) return result;
    return WaitForTransfer() ? 0 : -1;
}

void FirmwareUpdate::OnFlash() {
    if (!fileLoaded_) return host_.AppMessageBox("Please open the fireware file first!");
    if (!connection_.connected()) return host_.AppMessageBox("Unable connect to bootloader!");

    std::int32_t erase = library_.EraseByPage(0, kAppPages, 0);
    // A failed wait becomes -1 to share the message below; refusal() is empty then, because the
    // erase itself started.
    if (erase == 0 && !WaitForTransfer()) erase = -1;
    if (erase == -1) return host_.AppMessageBox(withRefusal("Erase Error!", library_));
    host_.SetLampGreen(Stage::Erase);

    if (ProgramAndWait() == -1) return host_.AppMessageBox("Programa Error!");
    host_.SetLampGreen(Stage::Program);

    // The short circuit skips polling when the verify never started.
    if (library_.VerifyByPage(0, kAppPages, 0) != 0 || !WaitForTransfer()) return host_.AppMessageBox("Verify Error!");
    host_.SetLampGreen(Stage::Verify);

    // The switch needs a target the device has agreed to, and it closes the library's connection.
    if (library_.ExecuteProgramFrom(kStartApplication) == 0) library_.SwitchToUserProgram();
    host_.SetLampGreen(Stage::Run);
    host_.WindowMessageBox("FW Flashed!", "Success!");
}

}  // namespace corvane
