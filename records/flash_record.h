#pragma once
// One record of one controller's flash, as every store keeps it: the
// fields, the one table of columns that the SQLite file and the server's
// table both follow (docs/records.md describes each), and the id and times
// a record is born with.
#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/stage.h"

namespace records {

// The stages of a flash a record keeps the duration of, in order; each
// one's column is its name (protocol/stage.h) and "_ms".
constexpr std::array<isp::flash::Stage, 5> kTimedStages = {isp::flash::Stage::Connect, isp::flash::Stage::Erase,
                                                           isp::flash::Stage::Program, isp::flash::Stage::Verify,
                                                           isp::flash::Stage::Start};

struct FlashRecord {
    std::string id;         // a UUID (version 4), made where the record is born
    std::string startedAt;  // UTC, "2026-12-15T02:10:00.123Z"
    std::string endedAt;
    std::string station;  // the host name unless given
    std::optional<std::string> operatorName;
    std::string where;  // the controller's node or socket
    std::string serial;
    std::optional<std::int64_t> boardBefore, boardAfter;  // as the controller says them
    std::optional<std::string> versionBefore, versionAfter;
    std::string fileName;
    std::string fileSha256;                  // of the whole file, lower-case hex (as sha256sum says)
    std::optional<std::string> imageSha256;  // of the image it holds (as corvane-mtp info and verify say); none in older records
    std::optional<std::string> fileVersion;  // none in a format 1 file
    std::string signers;                     // key ids whose signatures held, hex, comma-separated
    std::string programVersion;              // this program's
    std::array<std::optional<std::int64_t>, kTimedStages.size()> stageMs{};  // each stage's duration, if it ran
    std::string result;                      // flashed, failed, interrupted; checked for a dry run that passed
    std::int64_t status = 0;                 // the tool's exit status for this controller
    std::optional<std::string> stage;        // the stage that failed or was interrupted
    std::optional<std::string> reason;       // the kind's word (timeout, verify-mismatch...)
    std::optional<std::int64_t> reasonCode;  // the kind's number (ISP_ERR_*)
    std::optional<std::string> error;        // the sentence for people
    bool dryRun = false;
    bool refusedBeforeErase = false;  // stopped before anything was erased
    // Where the file came from a release feed: its target's name there, and
    // the version of the feed's targets role that named it.
    std::optional<std::string> feedTarget;
    std::optional<std::int64_t> feedTargetsVersion;

    bool operator==(const FlashRecord &) const = default;
};

// Columns: name and kind. Both stores take them in this order.
enum class ColumnKind { Text, Integer, Time, Flag };
struct Column {
    const char *name;
    ColumnKind kind;
    bool required;  // NOT NULL
};
const std::vector<Column> &columns();

// A record as one text (or NULL) per column, in columns() order, and back.
// A name that is not UTF-8 (station, operator, place, serial, file name)
// also has its bytes in hex in NAME_hex, from which it is read back: a
// server that keeps only UTF-8 gives back the very bytes.
using Fields = std::vector<std::optional<std::string>>;
Fields toFields(const FlashRecord &record);
FlashRecord fromFields(const Fields &fields);

// A new random UUID, version 4, lower-case ("0f1c...-4...-...").
std::string newRecordId();

// The host's name, for a station that was not given one.
std::string hostName();

}  // namespace records
