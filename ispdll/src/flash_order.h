#pragma once
// The one order of a flash: connect, check, erase, program, verify, start.
// Whoever runs a flash brings its steps (isp_session_flash(): a session's
// own calls, over the library's links or the browser module's WebHID one)
// and is told as each stage begins and ends; a stop is asked for before
// each stage, and by the steps themselves while one runs.
#include "protocol/stage.h"

namespace isp::flash {

class Steps {
public:
    virtual ~Steps() = default;
    // Each true once done, false when it failed or was stopped: the steps
    // keep why.
    virtual bool connect() = 0;
    virtual bool check() = 0;
    // Erase, Program or Verify of the whole application region, followed to its end.
    virtual bool operate(Stage stage) = 0;
    virtual bool start() = 0;

    virtual void begun(Stage) {}
    virtual void ended(Stage) {}
    // Asked before each stage but the check (which touches nothing): true stops the flash there.
    virtual bool stopNow() { return false; }
};

// Runs the steps in the one order. Stage::None when every step was done
// (with checkOnly, the connect and the check alone), else the stage that
// failed or was stopped (the steps know which).
Stage runFlash(Steps &steps, bool checkOnly = false);

}  // namespace isp::flash
