#pragma once
// A flash's records as corvane-cli keeps them: --record, --no-record,
// --station and --operator read once; the recorder opened before any
// controller is touched; one record per controller, committed before the
// controller is reported done. A place named by --record that cannot take
// a record stops the tool (kLogFailed) rather than flash a controller it
// cannot record; the default history that cannot is said once, and the
// flash goes on without it.
#include <map>
#include <optional>
#include <string>
#include <variant>

#include "ispdll.h"
#include "program/command_line.h"
#include "program/json.h"
#include "records/file_facts.h"
#include "records/recorder.h"
#include "records/stage_clock.h"
#include "tools/run/exit_status.h"
#include "tools/run/flash_job.h"
#include "tools/run/supervisor.h"

namespace tools {

struct RecordChoice {
    bool off = false;                         // --no-record
    std::string where;                        // --record; "" for the default history
    std::string station;                      // --station, else the host name
    std::optional<std::string> operatorName;  // --operator
    // Every record must be written, the default history's too (the station:
    // it takes no controller it cannot record); else only where --record named.
    bool required = false;
};

// The choice the command line made (its options are checked by checkRecordOptions()).
RecordChoice recordChoice(const program::cmdline::Parsed &args);

// What the records say of a file, from the facts the library gave of its
// load (tools/run/run_image.h); file is the name the user gave.
records::FileFacts factsOf(const std::string &file, const isp_file_facts &facts);

class Recording {
public:
    // Opens the place the choice names; an error only where it was named
    // (the default history's failure is said on stderr, and recording is
    // off). facts are those of the very bytes the run flashes (factsOf()).
    static std::variant<Recording, records::Error> open(const RecordChoice &choice, records::FileFacts facts);

    // The record of one controller's flash: the outcome, what it held
    // before (as its connection found it), the times the clock took.
    records::FlashRecord recordOf(const Controller &controller, const Outcome &outcome,
                                  const std::optional<isp_firmware_info> &held, const records::StageClock &clock,
                                  bool dryRun) const;
    records::FlashRecord recordOf(const Controller &controller, const Outcome &outcome,
                                  const std::optional<isp_firmware_info> &held, const records::StageClock &clock,
                                  bool dryRun, const records::FileFacts &facts) const;

    // What a commit did: status kOk, or kLogFailed when a place named by
    // --record could not take the record (said on stderr, once); id names
    // the record written, "" when none was.
    struct Committed {
        int status = kOk;
        std::string id;
    };
    Committed write(const records::FlashRecord &record);

    // Follows one flash of the run's loop by its events, and commits its
    // record as its result comes, before the caller says it: the record
    // of that flash, whatever others run beside it (no id before its result).
    // facts: those of the file that flash writes, where a run's flashes
    // write different files (a station following a feed); null: the run's.
    Committed follow(const Supervisor::Flash &flash, const Event &event, const records::FileFacts *facts = nullptr);

    // What a controller's line says besides its outcome: "record_id" (null:
    // none written), "file_sha256" (the whole file, as sha256sum says it) and
    // "image_sha256" (the image it holds, as corvane-mtp info says it), and
    // for a feed's file "feed_target" and "feed_targets_version"; facts as for follow().
    program::json::Object resultFacts(const std::string &recordId, const records::FileFacts *facts = nullptr) const;
    // The events' "recorded" line of that flash's record, "" when none was
    // written: said just before its result.
    std::string recordedLine(const Supervisor::Flash &flash, const std::string &resultLine, const std::string &recordId,
                             const records::FileFacts *facts = nullptr) const;
    // What the records say of the run's file (from the library's load of it).
    const records::FileFacts &facts() const { return facts_; }

    // kLogFailed once a record could not be written where --record named, else kOk.
    int status() const { return status_; }

private:
    Recording(RecordChoice choice, std::optional<records::Recorder> recorder, records::FileFacts facts)
        : choice_(std::move(choice)), recorder_(std::move(recorder)), facts_(std::move(facts)) {}

    RecordChoice choice_;
    std::optional<records::Recorder> recorder_;  // none: recording is off
    records::FileFacts facts_;
    bool said_ = false;
    int status_ = 0;
    // The flashes under way: their clocks and what each held when taken.
    struct Followed {
        records::StageClock clock;
        const records::FileFacts *facts;
        std::optional<isp_firmware_info> held;
    };
    std::map<const Supervisor::Flash *, Followed> followed_;
};

}  // namespace tools
