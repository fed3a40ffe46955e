#pragma once
// The station's --log file: a line for each controller, appended whole or
// not at all beside other writers and synced so that it survives a power
// cut, between a first line naming the run (its time, station and
// firmware) and a last one summing it up. A log that fails a write is
// closed: the station says why and takes no more.
#include <optional>
#include <string>

#include "posix/io.h"
#include "records/file_facts.h"
#include "tools/corvane-cli/station_tally.h"

namespace tools {

class StationLog {
public:
    // path "" for no log; json: its lines JSON objects, as the station's.
    StationLog(std::string path, bool json) : path_(std::move(path)), json_(json) {}

    // Opens the log to append to, unless it is the firmware file itself:
    // nullopt (also with no log asked), or why it cannot be.
    std::optional<std::string> open(const std::string &firmwareFile);
    bool isOpen() const { return static_cast<bool>(fd_); }
    // The log as a message names it: "log PATH".
    std::string name() const { return "log " + path_; }

    // Each appends its line to an open log (closed: nothing to do). 0, or
    // the error it failed with; the log is closed then.
    int append(const std::string &line);
    // The run's first line: its time, station and firmware (feedUrl null
    // without a feed).
    int header(const std::string &station, const records::FileFacts &facts, const std::string &imageSha256,
               const std::string *feedUrl);
    // The run's last line: text the summary in a text log.
    int summary(const std::string &text, int signal, const StationCounts &counts, int status);

private:
    std::string path_;
    bool json_;
    isp::posix::UniqueFd fd_;
    bool endsTorn_ = false;  // the next line is to start on a line of its own
};

}  // namespace tools
