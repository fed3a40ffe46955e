#pragma once
// corvane-cli records: the records of earlier flashes, newest first, as a
// table for people or as JSON Lines; --summary per firmware and station;
// --push sends what is queued for the server. And the options a flash
// records with (--record, --no-record, --station, --operator), added to the
// command line here so that the rest of corvane-cli only hooks them in.
#include <string>

#include "program/command_line.h"

namespace tools {

// The program with the records command and its options added.
program::cmdline::Program withRecords(program::cmdline::Program cli);

// Usage errors for the options of records and of recording, given to a
// command that takes none of them.
void checkRecordOptions(const program::cmdline::Program &cli, const program::cmdline::Parsed &args,
                        const std::string &command);

int recordsCommand(const program::cmdline::Program &cli, const program::cmdline::Parsed &args);

}  // namespace tools
