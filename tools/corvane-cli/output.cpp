/*
 * Puts a command's failure into one of two forms, a JSON document or a line of text, and hands
 * back the exit status, so a command can end with 'return report(...)'.
 */
#include "tools/corvane-cli/output.h"

#include <cstdio>

#include "program/streams.h"
#include "tools/run/exit_status.h"
#include "tools/run/report.h"

namespace tools::cli {

namespace json = program::json;

void printJson(const json::Object &document) { std::printf("%s\n", document.str().c_str()); }

int report(const Settings &s, int status, const char *step, int kind, const std::string &error,
           const json::Object &context) {
    if (s.json) printJson(jsonFailure(status, step, kind, error, context));
    else std::fprintf(stderr, "corvane-cli: %s failed: %s\n", step, error.c_str());
    return status;
}

int report(const Settings &s, const Outcome &o, const json::Object &context) {
    return report(s, tools::exitStatus(o), o.stageName(), o.kind, o.error, context);
}

void sayNotes(const Settings &s) {
    if (!s.verbose || s.json) return;
    const std::string notes = isp_session_last_notes(s.session);
    // A last line without a newline is printed too: end becomes the size, at becomes size + 1, and
    // the loop stops.
    for (std::size_t at = 0, end; at < notes.size(); at = end + 1) {
        end = notes.find('\n', at);
        if (end == std::string::npos) end = notes.size();
        program::streams::errorLine(notes.substr(at, end - at));
    }
}

}  // namespace tools::cli
