#pragma once
// A flash's progress as the page sees it: onProgress(stage, done, total),
// called at the start and end of each stage the device works through
// (erase, program, verify: done percent of 100; start: 0 or 1 of 1) and as
// the device reports, from isp_session_flash()'s callbacks.
#include "ispdll.h"

namespace web {

isp_flash_callbacks pageProgress();

}  // namespace web
