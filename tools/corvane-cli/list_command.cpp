#include <cstdio>
#include <string>
#include <unistd.h>

#include "program/json.h"
#include "tools/corvane-cli/commands.h"
#include "tools/corvane-cli/controller_choice.h"
#include "tools/corvane-cli/output.h"
#include "tools/run/exit_status.h"
#include "tools/run/report.h"

namespace tools::cli {
namespace {

namespace json = program::json;

// What to do when no controller is found: the next step, for people. The
// udev rule is named where it is: in one of udev's folders when installed,
// else where it comes from.
std::string noneFoundHint() {
    constexpr const char *kRule = "70-tessaro-bootloader.rules";
    std::string where;
    for (const char *dir : {"/etc/udev/rules.d", "/run/udev/rules.d", CORVANE_UDEV_RULES_DIR, "/usr/lib/udev/rules.d",
                            "/lib/udev/rules.d"}) {
        const std::string path = std::string(dir) + "/" + kRule;
        if (::access(path.c_str(), F_OK) == 0) {
            where = path;
            break;
        }
    }
    std::string hint =
        "  A controller shows only in its bootloader mode (USB 04d9:8022): hold it\n"
        "  there as you plug it in, or wait for it with 'corvane-cli --wait list'.\n";
    if (!where.empty())
        return hint + "  Access comes from the udev rule " + kRule + ", installed as\n  " + where +
               "; without it only root can open the controller.\n";
    return hint + "  Access comes from the udev rule " + kRule +
           ", which is not installed\n"
           "  here: it comes with the corvane package, and is packaging/" +
           kRule +
           "\n"
           "  in corvane's source; copy it into /etc/udev/rules.d/. Without it only\n"
           "  root can open the controller.\n";
}

}  // namespace

int list(const Settings &s) {
    if (auto o = awaitControllers(s)) return report(s, *o);
    const auto found = attached(s);
    if (!found) return report(s, lookFailed(s));
    const auto &all = *found;
    if (s.json) printJson(json::Object().add("ok", true).add("controllers", jsonList(s.session, all)));
    else
        for (const auto &e : all) std::printf("%s\n", line(e, serialOf(s.session, e)).c_str());
    // An empty list is an answer, not a failure: status 0, and the next step.
    if (all.empty() && !s.json && !s.quiet)
        std::fprintf(stderr, "corvane-cli: no controller found\n%s", noneFoundHint().c_str());
    return tools::kOk;
}

}  // namespace tools::cli
