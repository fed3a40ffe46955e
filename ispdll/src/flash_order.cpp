/*
 * Runs a flash as a chain of stages that breaks off at the first one stopped or failed and returns
 * that stage.
 */
#include "ispdll/src/flash_order.h"

namespace isp::flash {

namespace {

// One stage: begun, done, ended; else where it stopped.
template <typename Step>
bool stage(Steps &steps, Stage s, Step step) {
    steps.begun(s);
    // A failed stage is not reported as ended, so a begun without its ended marks where the flash
    // broke off.
    if (!step()) return false;
    steps.ended(s);
    return true;
}

}  // namespace

Stage runFlash(Steps &steps, bool checkOnly) {
    // A stop asked for here returns Connect although begun was not called for it.
    if (steps.stopNow() || !stage(steps, Stage::Connect, [&] { return steps.connect(); })) return Stage::Connect;
    if (!stage(steps, Stage::Check, [&] { return steps.check(); })) return Stage::Check;
    if (checkOnly) return Stage::None;
    for (const Stage s : {Stage::Erase, Stage::Program, Stage::Verify})
        if (steps.stopNow() || !stage(steps, s, [&] { return steps.operate(s); })) return s;
    if (steps.stopNow() || !stage(steps, Stage::Start, [&] { return steps.start(); })) return Stage::Start;
    return Stage::None;
}

}  // namespace isp::flash
