#pragma once
// The flash sequence through the library's calls, for tests that link it:
// each operation started, then followed to its end.
#include <chrono>
#include <string>

#include "ispdll.h"
#include "progress.h"

namespace testsupport {

// Follows the operation under way: its last progress (100 done, -1 failed).
inline int finishOperation(std::chrono::milliseconds bound = std::chrono::seconds(60)) {
    return followProgress(isp_wait_progress, bound).last();
}

// Erase, program and verify of the whole region; the first stage that
// failed, or "".
inline std::string flashStages() {
    if (EraseByPage(0, ISP_APP_PAGES, 0) != 0 || finishOperation() != 100) return "erase";
    if (PartialProgram(0, ISP_APP_SIZE) != 0 || finishOperation() != 100) return "program";
    if (VerifyByPage(0, ISP_APP_PAGES, 0) != 0 || finishOperation() != 100) return "verify";
    return "";
}

}  // namespace testsupport
