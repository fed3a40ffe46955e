#pragma once
// Progress of the one controller flashed or verified in this process, on
// stderr: a bar on a terminal, a line per stage otherwise, each stage's time
// under -v.
#include <chrono>
#include <cstdio>
#include <string>
#include <unistd.h>

#include "tools/corvane-cli/settings.h"
#include "tools/run/report.h"

namespace tools::cli {

class StageView {
public:
    StageView(const Settings &s)
        : bar_(!s.quiet && !s.json && isatty(STDERR_FILENO)),
          lines_(!s.quiet && !s.json && !bar_),
          verbose_(s.verbose && !s.json) {}
    ~StageView() { end(); }

    void operator()(const char *stage, int percent) {
        if (stage_ != stage) {
            end();
            stage_ = stage;
            started_ = std::chrono::steady_clock::now();
        }
        if (bar_) {
            std::fprintf(stderr, "\r%-8s %s", stage, progressBar(percent).c_str());
            drawn_ = true;
        }
        if (percent == 100) {
            end();
            if (lines_) std::fprintf(stderr, "%s: done\n", stage);
            if (verbose_)
                std::fprintf(
                    stderr, "corvane-cli: %s took %.0f ms\n", stage,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count());
            stage_.clear();
        }
    }

    // Ends a bar's line, so that what follows starts on a line of its own.
    void end() {
        if (drawn_) std::fputc('\n', stderr);
        drawn_ = false;
    }

private:
    bool bar_, lines_, verbose_, drawn_ = false;
    std::string stage_;
    std::chrono::steady_clock::time_point started_;
};

}  // namespace tools::cli
