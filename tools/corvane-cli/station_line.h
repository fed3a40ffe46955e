#pragma once
// The station's lines: a controller's result, as its stdout and its log
// carry it (tab-separated columns, or a JSON object under --json), and the
// pieces every line of the station is made of.
#include <string>

#include "program/json.h"
#include "records/file_facts.h"
#include "tools/run/flash_job.h"

namespace tools {

// Now, in UTC to the second, as the station's lines begin.
std::string stationTime();

// The signal that stopped the run, "SIGTERM"; null for none.
program::json::Value stoppedBy(int signal);

// A field of a text line: tabs and line ends would split it ("-" for none).
std::string lineField(std::string text);

struct LineStyle {
    bool json = false;
    bool shortSha = false;  // a terminal's line: the file SHA-256's first 12 digits
    bool feed = false;      // following a feed: its target and the targets version last
};

// A controller's line: shown on stdout, logged in the log (the whole file
// SHA-256 there). result: "flashed", "failed" or "interrupted"; recorded:
// the fields naming its record, for a JSON line.
struct ResultLine {
    std::string shown, logged;
};
ResultLine resultLine(const Controller &c, const Outcome &o, const char *result, double seconds,
                      const records::FileFacts &facts, const program::json::Object &recorded, const LineStyle &style);

}  // namespace tools
