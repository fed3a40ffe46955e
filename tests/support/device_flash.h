#pragma once
// What an emulated controller's flash file should hold, and what it holds.
#include <string>
#include <vector>

namespace testsupport {

using Bytes = std::vector<unsigned char>;

// The application region as flashing the demo firmware leaves it.
Bytes demoRegion();
// The application region of an emulator's flash file (empty when the file
// is not a whole flash).
Bytes applicationRegion(const std::string &flashFile);
// True when the bootloader's code pages are as the emulator made them.
bool bootloaderIntact(const std::string &flashFile);

}  // namespace testsupport
