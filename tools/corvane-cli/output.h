#pragma once
// What a corvane-cli command says: its JSON document on stdout, a failure as
// text on stderr or as the JSON document, the library's notes under -v.
#include <string>

#include "program/json.h"
#include "tools/corvane-cli/settings.h"
#include "tools/run/flash_job.h"

namespace tools::cli {

void printJson(const program::json::Object &document);

// Says what failed at step, as text on stderr or as the JSON document;
// returns status.
int report(const Settings &s, int status, const char *step, int kind, const std::string &error,
           const program::json::Object &context = {});
int report(const Settings &s, const Outcome &o, const program::json::Object &context = {});

// Under -v: what the library's last look passed over or had to do without.
void sayNotes(const Settings &s);

}  // namespace tools::cli
