#pragma once
// What corvane-cli does to one controller without writing its flash: verify
// (the device's CRC of its flash against the file), start (leave the
// bootloader), and the checks of `flash --dry-run`.
#include <string>

#include "ispdll.h"
#include "tools/run/flash_job.h"

namespace tools {

// Compares the whole application region with the image loaded already, the
// image padded with erased bytes as flash writes it (by SHA-256, or CRC-32
// with a controller of protocol 1). Ok when it holds it, the verify's
// mismatch (verifyStatus(): kDiffers) when it does not, else the failure
// as flash's. *held gets what
// the controller said it holds.
Outcome verifyController(isp_session *s, const Controller &c, const Progress &progress, isp_firmware_info *held);

// Leaves the bootloader for target: ISP_START_APPLICATION or
// ISP_START_BOOTLOADER (a restart into it). kStart when the device refuses.
Outcome startController(isp_session *s, const Controller &c, int target);

// What flash would check before erasing, through the library's flash as a
// dry run: the controller answers, its geometry is the one served, and the
// loaded image is for its board and no older than what it holds (unless
// allowed). *held gets what it said it holds. Nothing is erased or written.
Outcome checkController(isp_session *s, const Controller &c, isp_firmware_info *held);

}  // namespace tools
