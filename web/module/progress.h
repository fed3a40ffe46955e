#pragma once
// A flash's progress as the page sees it: onProgress(stage, done, total),
// called at the start and end of each stage and as the device reports.
#include "ispdll/src/session.h"

namespace web {

class StageProgress {
public:
    StageProgress(const char *stage, unsigned total);
    // The stage under way ended whole; `stage` begins.
    void next(const char *stage, unsigned total);
    // The last stage ended whole.
    void end();
    // What the session calls as the device reports on the stage under way.
    isp::Session::Progress report() const;

private:
    const char *stage_;
    unsigned total_;
};

}  // namespace web
