#pragma once
// The event stream of `corvane-cli flash --events`: JSON Lines, one object a
// line, each naming its controller ("where" and "serial"):
//   {"event":"taken",...,"board":4,"version":"3.0.0"}
//                                                connected, about to erase; what the
//                                                controller holds (null: not said)
//   {"event":"start",...,"stage":"erase"}        a stage begins
//   {"event":"progress",...,"stage":"erase","percent":42}
//                                                whole percents, at most one line each,
//                                                never going down within a stage
//   {"event":"end",...,"stage":"erase"}          the stage is done
//   {"event":"result",...,"ok":false,"status":6,"stage":"program","reason":"timeout",
//    "reason_code":6,"error":"..."}              the outcome, one line, always last
// A worker writes exactly this to its supervisor, which reads it back with
// readEvent(); "reason_code" is the kind as a number (ISP_ERR_*), so that
// nothing is ever found again from a word. Where a controller's record was
// written, the tool says so just before its result, from what the run knows:
//   {"event":"recorded",...,"record_id":"...","file_sha256":"...","image_sha256":"..."}
// its record's id, the whole file's SHA-256 (as sha256sum says it) and the
// image's (as corvane-mtp info says it).
#include <chrono>
#include <functional>
#include <optional>
#include <string>

#include "ispdll.h"
#include "program/json.h"
#include "tools/run/flash_job.h"

namespace tools {

struct Event {
    enum class Kind { Taken, Start, Progress, End, Result };
    Kind kind = Kind::Taken;
    std::string stage;                      // Start, Progress and End
    int percent = 0;                        // Progress
    Outcome outcome;                        // Result
    std::optional<isp_firmware_info> held;  // Taken: what the controller holds
};

// One line of the stream, '\n' included.
std::string eventLine(const Controller &c, const Event &e);
// The "recorded" line of c, with facts' members ('\n' included), said just
// before resultLine, the result as its flash wrote it, and stamped with its time.
std::string recordedLine(const Controller &c, const std::string &resultLine, const program::json::Object &facts);

// The event a line holds; nullopt for a line that is none.
std::optional<Event> readEvent(const std::string &line);

// Turns a flash's progress into events, handed to `write` one line at a time.
class EventStream {
public:
    // Progress lines come at most once in `gap` (but for 0 and 100): a bar
    // needs no more, and each line is work for the writer and its reader.
    EventStream(Controller c, std::function<void(const std::string &line)> write,
                std::chrono::milliseconds gap = std::chrono::milliseconds(0))
        : c_(std::move(c)), write_(std::move(write)), gap_(gap) {}

    // Right after the connect, with what the controller holds.
    void taken(const std::optional<isp_firmware_info> &held);
    // A stage's start the first time it is named, a progress line for a
    // percent above the last (one at least `gap` after the one before), its
    // end at 100.
    void progress(const char *stage, int percent);
    void result(const Outcome &o);

private:
    void send(const Event &e) { write_(eventLine(c_, e)); }

    Controller c_;
    std::function<void(const std::string &)> write_;
    std::chrono::milliseconds gap_;
    std::chrono::steady_clock::time_point sent_;
    std::string stage_;
    int percent_ = -1;
};

// The gap the tools leave between progress lines: 25 a second at most.
inline constexpr std::chrono::milliseconds kProgressGap{40};

}  // namespace tools
