#include "web/module/progress.h"

#include <emscripten.h>

namespace web {

namespace {

EM_JS(void, pageProgress, (const char *stage, unsigned done, unsigned total), {
    Module.corvaneLink.progress(UTF8ToString(stage), done, total);
});

}  // namespace

StageProgress::StageProgress(const char *stage, unsigned total) : stage_(stage), total_(total) {
    pageProgress(stage_, 0, total_);
}

void StageProgress::next(const char *stage, unsigned total) {
    end();
    stage_ = stage;
    total_ = total;
    pageProgress(stage_, 0, total_);
}

void StageProgress::end() { pageProgress(stage_, total_, total_); }

isp::Session::Progress StageProgress::report() const {
    return [stage = stage_](unsigned done, unsigned total) { pageProgress(stage, done, total); };
}

}  // namespace web
