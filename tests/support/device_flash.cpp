/*
 * Builds the application region a flash should leave and cuts the real one out of an emulator's
 * flash file, for tests to compare. The application pages come first in that file and the
 * bootloader follows at kRegion.
 */
#include "device_flash.h"

#include <algorithm>

#include "emulator_process.h"
#include "emulator/flash_memory.h"
#include "protocol/mtp_file.h"

namespace testsupport {

namespace {
constexpr std::size_t kRegion = isp::device::kAppPages * isp::device::kPageSize;
}

Bytes demoRegion() {
    auto image = std::get<isp::mtp::Image>(isp::mtp::load(CORVANE_DEMO_MTP));
    // Bytes the image does not cover stay 0xFF, as erased flash reads.
    Bytes region(kRegion, 0xFF);
    std::copy(image.data.begin(), image.data.end(), region.begin() + image.loadAddress);
    return region;
}

Bytes applicationRegion(const std::string &flashFile) {
    auto flash = readFile(flashFile);
    return flash.size() == isp::device::kFlashSize ? Bytes(flash.begin(), flash.begin() + kRegion) : Bytes();
}

bool bootloaderIntact(const std::string &flashFile) {
    auto flash = readFile(flashFile);
    auto expected = emu::FlashMemory::bootloaderImage();
    // The size is tested first, since begin() + kRegion would be out of range for a short file.
    return flash.size() == isp::device::kFlashSize &&
           // the record's pages after them change with every flash
           std::equal(expected.begin(), expected.end(), flash.begin() + kRegion);
}

}  // namespace testsupport
