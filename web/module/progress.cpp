/*
 * Turns flash callbacks into calls on the page: each drops stages outside erase to start, then
 * passes tellPage the stage's name, a done count and a total.
 */
#include "web/module/progress.h"

#include <emscripten.h>

#include <cstdint>

namespace web {

namespace {

EM_JS(void, tellPage, (const char *stage, unsigned done, unsigned total), {
    Module.corvaneLink.progress(UTF8ToString(stage), done, total);
});

// The stages before the erase touch nothing the page shows a bar for.
bool shown(std::int32_t stage) { return stage >= ISP_STAGE_ERASE && stage <= ISP_STAGE_START; }
unsigned total(std::int32_t stage) { return stage == ISP_STAGE_START ? 1 : 100; }

void begun(void *, std::int32_t stage) {
    if (shown(stage)) tellPage(isp_stage_name(stage), 0, total(stage));
}

void ended(void *, std::int32_t stage) {
    if (shown(stage)) tellPage(isp_stage_name(stage), total(stage), total(stage));
}

void progress(void *, std::int32_t stage, std::int32_t percent) {
    // Integer division scales percent to the stage's total: 40 stays 40 of 100, but in the start
    // stage 40 * 1 / 100 is 0 until percent reaches 100.
    if (shown(stage)) tellPage(isp_stage_name(stage), static_cast<unsigned>(percent) * total(stage) / 100, total(stage));
}

}  // namespace

isp_flash_callbacks pageProgress() {
    isp_flash_callbacks told{};
    told.stage_begun = begun;
    told.stage_ended = ended;
    told.progress = progress;
    return told;
}

}  // namespace web
