/*
 * Adds the record options to the command line, checks which command may take them, and answers the
 * records command from a server or a local SQLite file. recordsCommand() takes one of three ways:
 * send the queue, list the queue, or query with a filter and print the records or a summary.
 * Errors come back as a variant's second alternative, and failure() turns them into a message and
 * the kLogFailed status. Both record listings build on recordRow() and recordJson(), so a record
 * looks alike in each. With --json, stdout carries one JSON object a line, so notes for people go
 * to stderr or are dropped.
 */
#include "tools/corvane-cli/records_command.h"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <variant>

#include "program/json.h"
#include "records/pg_server.h"
#include "records/recorder.h"
#include "records/sqlite_history.h"
#include "tools/run/exit_status.h"
#include "records/summary.h"
#include "records/where.h"

namespace tools {
namespace {

namespace cmdline = program::cmdline;
namespace json = program::json;
using Arg = cmdline::Option::Argument;

// Grouped by the commands that take them. checkRecordOptions() walks these lists, so a new option
// has to join one of them to be refused with other commands.
const char *const kRecordsOnly[] = {"since", "failed", "summary", "push", "unsent"};
const char *const kFlashOnly[] = {"no-record", "operator"};
const char *const kFlashOrRecords[] = {"record", "station"};

// Text for a terminal: control characters (a device's serial may hold
// any) shown as '?', so that no record can move the cursor or clear the screen.
std::string shown(const std::string &text) {
    // The cast below matters where char is signed: a UTF-8 byte such as 0xc3 would be negative,
    // count as below 0x20 and turn into '?'. An escape byte before "[2J" comes out as "?[2J",
    // which a terminal just prints.
    std::string out = text;
    for (auto &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
    return out;
}

// Columns of text padded to their widest cell, two spaces apart.
void printTable(const std::vector<std::vector<std::string>> &rows) {
    // Two passes: the widths need all rows first. Rows may differ in length; a column first met in
    // a longer row starts at width 0.
    std::vector<std::size_t> width;
    for (const auto &row : rows)
        for (std::size_t i = 0; i < row.size(); ++i) {
            width.resize(std::max(width.size(), row.size()));
            width[i] = std::max(width[i], row[i].size());
        }
    for (const auto &row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            line += row[i];
            // width[i] is at least this cell's size, so the unsigned subtraction cannot wrap. In a
            // column whose widest cell is 7, "ok" is followed by 7 - 2 + 2 = 7 spaces.
            if (i + 1 < row.size()) line += std::string(width[i] - row[i].size() + 2, ' ');
        }
        // On a line of spaces alone find_last_not_of() gives npos, and npos + 1 is 0, so the whole
        // line is erased.
        line.erase(line.find_last_not_of(' ') + 1);  // an empty last cell leaves no spaces behind
        std::printf("%s\n", line.c_str());
    }
}

// Milliseconds as seconds with two decimals: 12340 gives "12.34".
std::string seconds(std::int64_t ms) {
    char text[32];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(ms) / 1000.0);
    return text;
}

// Goes through the columns rather than naming members, so a column added to records::columns() and
// toFields() appears here by itself. The two are matched by index and must keep the same order and
// length.
json::Object recordJson(const records::FlashRecord &r) {
    json::Object o;
    const auto fields = records::toFields(r);
    const auto &columns = records::columns();
    for (std::size_t i = 0; i < columns.size(); ++i) {
        const auto &value = fields[i];
        const std::string name = columns[i].name;
        // A name's bytes: addText() gives NAME_hex itself where it is not UTF-8.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, "_hex") == 0) continue;
        // The null test comes first because the branches after it dereference the value.
        // std::stoll() throws on text that does not start with a number, so an Integer column's
        // field must hold one.
        if (!value) o.addNull(name);
        else if (columns[i].kind == records::ColumnKind::Integer) o.add(name, std::stoll(*value));
        else if (columns[i].kind == records::ColumnKind::Flag) o.add(name, *value == "1");
        else o.addText(name, *value);
    }
    return o;
}

// One table row. Its eleven cells stand in the order of kRecordHeads; change both together, or the
// cells slide under the wrong heads. A value that is missing shows as "-", except for the reason,
// which stays empty.
std::vector<std::string> recordRow(const records::FlashRecord &r) {
    const auto from = records::utcMs(r.startedAt), to = records::utcMs(r.endedAt);
    std::string why;
    // The stage decides whether there is anything to explain: without one the cell is empty even
    // if a reason is set. Stage "write", reason "timeout" and error "no answer" give "write:
    // timeout (no answer)".
    if (r.stage) why = *r.stage + ": " + r.reason.value_or("") + (r.error ? " (" + *r.error + ")" : "");
    // Cuts the time to whole seconds: 2026-12-15T08:30:00.125Z becomes 2026-12-15T08:30:00Z.
    return {r.startedAt.substr(0, 19) + "Z",
            shown(r.station),
            shown(r.serial.empty() ? "-" : r.serial),
            shown(r.where),
            r.result + (r.dryRun ? " (dry run)" : ""),
            r.fileVersion.value_or("-"),
            r.fileSha256.substr(0, 12),
            r.imageSha256 ? r.imageSha256->substr(0, 12) : "-",
            r.versionBefore.value_or("-") + " -> " + r.versionAfter.value_or("-"),
            from && to ? seconds(*to - *from) : "-",
            shown(why)};
}

// printUnsent() puts these same heads after its own STATE column.
const std::vector<std::string> kRecordHeads = {"STARTED (UTC)", "STATION",       "SERIAL",          "WHERE",
                                               "RESULT",        "FIRMWARE",      "FILE SHA-256",    "IMAGE SHA-256",
                                               "BEFORE -> AFTER", "SECONDS",     "WHY"};

// With no records the table still prints its heads, while JSON prints nothing at all.
void printRecords(const std::vector<records::FlashRecord> &all, bool asJson) {
    if (asJson) {
        for (const auto &r : all) std::printf("%s\n", recordJson(r).str().c_str());
        return;
    }
    std::vector<std::vector<std::string>> rows = {kRecordHeads};
    for (const auto &r : all) rows.push_back(recordRow(r));
    printTable(rows);
}

// The records the server does not hold yet: queued, then set aside with
// the server's reason.
void printUnsent(const std::vector<records::Unsent> &all, bool asJson) {
    std::vector<std::vector<std::string>> rows = {{"STATE"}};
    // STATE goes first, so each row below must start with its state cell before the cells of
    // recordRow().
    rows[0].insert(rows[0].end(), kRecordHeads.begin(), kRecordHeads.end());
    for (const auto &u : all) {
        if (asJson) {
            // setAside holds the server's reason and doubles as the flag: set means refused, empty
            // means still queued. Both keys are written in either case, so a reader can count on
            // finding set_aside_reason.
            auto o = json::Object().add("unsent", u.setAside ? "set_aside" : "queued");
            u.setAside ? o.addText("set_aside_reason", *u.setAside) : o.addNull("set_aside_reason");
            std::printf("%s\n", o.append(recordJson(u.record)).str().c_str());
            continue;
        }
        std::vector<std::string> row = {u.setAside ? "set aside: " + shown(*u.setAside) : "queued"};
        const auto cells = recordRow(u.record);
        row.insert(row.end(), cells.begin(), cells.end());
        rows.push_back(std::move(row));
    }
    if (!asJson) printTable(rows);
}

// One line per summary row, either a JSON object or a table row. The table rounds the median to
// two decimals where JSON asks for three, so 1234 ms is 1.23 in one and 1.234 in the other.
void printSummary(const std::vector<records::SummaryRow> &rows, bool asJson) {
    std::vector<std::vector<std::string>> table = {
        {"FIRMWARE", "FILE SHA-256", "STATION", "FLASHED", "FAILED", "MEDIAN S", "FAILURES (STAGE: REASON COUNT)"}};
    for (const auto &row : rows) {
        json::Array failures;
        std::string text;
        // Builds both forms of the failures in one pass. As text, two kinds join as "write:
        // timeout 3, verify: mismatch 1"; no failures leave an empty cell and an empty array.
        for (const auto &[key, count] : row.failures) {
            failures.emplace_back(
                json::Object().addText("stage", key.first).addText("reason", key.second).add("count", count));
            text += (text.empty() ? "" : ", ") + key.first + ": " + key.second + " " + std::to_string(count);
        }
        if (asJson) {
            json::Object o;
            row.version ? o.addText("version", *row.version) : o.addNull("version");
            o.addText("file_sha256", row.sha256).addText("station", row.station).add("flashed", row.flashed);
            o.add("failed", row.failed).add("failures", std::move(failures));
            // A row without a median gets a null here, so the key is present in each object.
            o.add("median_seconds",
                  row.medianMs ? json::Value::decimal(static_cast<double>(*row.medianMs) / 1000.0, 3) : json::Value());
            std::printf("%s\n", o.str().c_str());
            continue;
        }
        table.push_back({row.version.value_or("-"), row.sha256.substr(0, 12), shown(row.station),
                         std::to_string(row.flashed), std::to_string(row.failed),
                         row.medianMs ? seconds(*row.medianMs) : "-", shown(text)});
    }
    if (!asJson) printTable(table);
}

// The exit status is kLogFailed whatever the error's kind; the kind itself is told only in JSON,
// as reason_code. In JSON the failure goes to stdout, where a caller already reads the results.
int failure(bool asJson, const records::Error &e) {
    if (asJson)
        std::printf("%s\n", json::Object()
                                .add("ok", false)
                                .add("status", static_cast<int>(kLogFailed))
                                .add("stage", "records")
                                .add("reason_code", static_cast<int>(e.kind))
                                .addText("error", e.text())
                                .str()
                                .c_str());
    else std::fprintf(stderr, "corvane-cli: records: %s\n", e.text().c_str());
    return kLogFailed;
}

// Sends the queue and reports the counts, also when the sending broke off with an error. What the
// recorder says on the way goes to stderr, and is dropped under --json.
int push(const std::string &where, bool asJson) {
    auto opened = records::Recorder::open(where, [&](const std::string &said) {
        if (!asJson) std::fprintf(stderr, "corvane-cli: records: %s\n", said.c_str());
    });
    if (auto *e = std::get_if<records::Error>(&opened)) return failure(asJson, *e);
    auto &recorder = std::get<records::Recorder>(opened);
    const auto out = recorder.push();
    if (asJson) {
        json::Object o;
        o.add("ok", !out.error).add("status", out.error ? kLogFailed : 0).addText("record", recorder.shown());
        o.add("sent", out.sent).add("left", out.left).add("set_aside", out.setAside);
        out.error ? o.addText("error", out.error->text()) : o.addNull("error");
        std::printf("%s\n", o.str().c_str());
    } else {
        std::printf("sent %lld queued records to %s; %lld left", static_cast<long long>(out.sent),
                    recorder.shown().c_str(), static_cast<long long>(out.left));
        if (out.setAside > 0)
            std::printf("; %lld set aside, refused by the server (corvane-cli records --unsent)",
                        static_cast<long long>(out.setAside));
        std::printf("\n");
    }
    // Records set aside do not change the status by themselves; only an error of the push does.
    return out.error ? kLogFailed : 0;
}

// The records the filter asks for, from the server or the SQLite file.
std::variant<std::vector<records::FlashRecord>, records::Error> query(const std::string &where,
                                                                      const records::Filter &filter, bool quiet) {
    // Checked before the server test, so a place that cannot be resolved is an error for a URL as
    // well as for a file.
    auto place = records::placeFor(where);
    if (auto *e = std::get_if<records::Error>(&place)) return *e;
    if (records::isServerUrl(where)) {
        auto link = records::ServerLink::connect(where);
        if (auto *e = std::get_if<records::Error>(&link)) return *e;
        return std::get<records::ServerLink>(link).select(filter);
    }
    const auto path = std::get<records::Place>(place).local;
    // Only the default history may be missing: before a first flash that is an empty answer, not
    // an error. A file the user named goes on to open(), so a mistyped name is not passed off as
    // an empty history.
    if (where.empty() && ::access(path.c_str(), F_OK) != 0) {
        if (!quiet) std::fprintf(stderr, "corvane-cli: records: none yet (%s is not there)\n", path.c_str());
        return std::vector<records::FlashRecord>{};
    }
    auto history = records::SqliteHistory::open(path, records::SqliteHistory::Mode::Read);
    if (auto *e = std::get_if<records::Error>(&history)) return *e;
    return std::get<records::SqliteHistory>(history).select(filter);
}

// The local history that --record's place queues in, read-only; nothing
// when there is none yet.
std::variant<std::optional<records::SqliteHistory>, records::Error> localHistory(const std::string &where) {
    auto place = records::placeFor(where);
    if (auto *e = std::get_if<records::Error>(&place)) return *e;
    const auto path = std::get<records::Place>(place).local;
    // A server's local queue may be missing just as the default history may, since nothing has
    // been queued yet. A named SQLite file that is missing still goes to open().
    if (::access(path.c_str(), F_OK) != 0 && (where.empty() || records::isServerUrl(where)))
        return std::optional<records::SqliteHistory>{};
    auto history = records::SqliteHistory::open(path, records::SqliteHistory::Mode::Read);
    if (auto *e = std::get_if<records::Error>(&history)) return *e;
    return std::optional(std::move(std::get<records::SqliteHistory>(history)));
}

// Reads the local queue only and never connects to the server. With no local history it prints
// nothing, not even the heads, and succeeds.
int unsent(const std::string &where, bool asJson) {
    auto local = localHistory(where);
    if (auto *e = std::get_if<records::Error>(&local)) return failure(asJson, *e);
    auto &history = std::get<std::optional<records::SqliteHistory>>(local);
    if (!history) return 0;
    auto all = history->unsent();
    if (auto *e = std::get_if<records::Error>(&all)) return failure(asJson, *e);
    printUnsent(std::get<std::vector<records::Unsent>>(all), asJson);
    return 0;
}

// The summary's word on the records the server refused: they are in no
// server's count.
void sayAside(const std::string &where) {
    // Errors are passed over in silence here: the summary is already printed, and this note is
    // only an addition to it. It goes to stderr, which keeps the JSON on stdout whole.
    auto local = localHistory(where);
    auto *history = std::get_if<std::optional<records::SqliteHistory>>(&local);
    if (!history || !*history) return;
    const auto n = (*history)->setAsideCount();
    if (const auto *count = std::get_if<std::int64_t>(&n); count && *count > 0)
        std::fprintf(stderr, "corvane-cli: records: %lld set aside in %s, refused by the server (records --unsent)\n",
                     static_cast<long long>(*count), (*history)->path().c_str());
}

}  // namespace

cmdline::Program withRecords(cmdline::Program cli) {
    // cli.synopsis is a bare pointer, so the text must outlive this call; hence the static. It is
    // built from the first program passed in and kept for later calls.
    static const std::string synopsis = std::string(cli.synopsis) +
                                        "\n  or:  corvane-cli [OPTION]... records"
                                        "\n  or:  corvane-cli [OPTION]... records --summary";
    cli.synopsis = synopsis.c_str();
    cli.options.insert(
        cli.options.end(),
        {
            {"record", 0, Arg::Required, "FILE",
             "flash, records: the history to write or read: an SQLite FILE, or a postgresql:// URL (never with "
             "a password: libpq's ~/.pgpass, service file or PG* variables give it)"},
            {"no-record", 0, Arg::None, nullptr, "flash: keep no record"},
            {"station", 0, Arg::Required, "NAME",
             "flash: the station's name in its records (the host name by default); records: that station's"},
            {"operator", 0, Arg::Required, "NAME", "flash: the operator named in its records"},
            {"since", 0, Arg::Required, "TIME",
             "records: those started since TIME, UTC (2026-12-15, 2026-12-15T08:30) or back from now (90m, 12h, "
             "7d)"},
            {"failed", 0, Arg::None, nullptr, "records: only those that failed or were interrupted"},
            {"summary", 0, Arg::None, nullptr,
             "records: per firmware and station, the count flashed and failed, the failures by stage and reason, "
             "the median time"},
            {"push", 0, Arg::None, nullptr,
             "records: send the records queued for the server --record names; say how many it refused and set "
             "aside"},
            {"unsent", 0, Arg::None, nullptr,
             "records: those the server does not hold yet: queued, and set aside with the reason it refused them"},
        });
    cli.commands.push_back({"records", nullptr, "the records of earlier flashes, newest first"});
    return cli;
}

void checkRecordOptions(const cmdline::Program &cli, const cmdline::Parsed &args, const std::string &command) {
    // These three loops run for any command and refuse options that belong to another one. The
    // checks after them concern the records command, apart from the clash of --record with
    // --no-record.
    for (const char *o : kRecordsOnly)
        if (args.has(o) && command != "records") cmdline::usageError(cli, "--" + std::string(o) + " is for records");
    for (const char *o : kFlashOnly)
        if (args.has(o) && command != "flash") cmdline::usageError(cli, "--" + std::string(o) + " is for flash");
    for (const char *o : kFlashOrRecords)
        if (args.has(o) && command != "flash" && command != "records")
            cmdline::usageError(cli, "--" + std::string(o) + " is for flash and records");
    if (args.has("record") && args.has("no-record")) cmdline::usageError(cli, "--record or --no-record, not both");
    if (command != "records") return;
    for (const char *o : {"path", "all", "wait", "each", "log", "dry-run", "events", "allow-older", "bootloader"})
        if (args.has(o)) cmdline::usageError(cli, "records reads records: no --" + std::string(o));
    // --push and --unsent act on the queue as a whole, so a filter beside them would be silently
    // ignored; it is refused instead. Given both, the pass for "push" already reports it.
    for (const char *whole : {"push", "unsent"})
        if (args.has(whole) && (args.has("summary") || args.has("since") || args.has("failed") || args.has("serial") ||
                                args.has("station") || (args.has("push") && args.has("unsent"))))
            cmdline::usageError(cli, "records --" + std::string(whole) +
                                         " takes the whole queue: no --summary, --since, --failed, --serial, "
                                         "--station, or --push with --unsent");
    if (args.has("push") && !records::isServerUrl(args.last("record").value_or("")))
        cmdline::usageError(cli, "records --push sends to a server: name it with --record postgresql://...");
}

int recordsCommand(const cmdline::Program &cli, const cmdline::Parsed &args) {
    if (!args.operands.empty() && args.operands.size() > 1) cmdline::usageError(cli, "records takes no file");
    const bool asJson = args.has("json");
    const std::string where = args.last("record").value_or("");
    // These two return before the filter is built, as neither uses one.
    if (args.has("push")) return push(where, asJson);
    if (args.has("unsent")) return unsent(where, asJson);
    records::Filter filter;
    filter.serials = args.values("serial");
    filter.station = args.last("station");
    filter.failedOnly = args.has("failed");
    if (auto since = args.last("since")) {
        // The current time is passed in for the relative forms: 90m means 90 minutes before this
        // moment. A text that is no time leaves filter.since empty, which would otherwise read as
        // no limit.
        filter.since = records::sinceTime(*since, std::chrono::system_clock::now());
        if (!filter.since)
            cmdline::usageError(
                cli, "--since=" + *since + ": not a time (2026-12-15, 2026-12-15T08:30[:00], UTC; or 90m, 12h, 7d)");
    }
    auto found = query(where, filter, asJson || args.has("quiet"));
    if (auto *e = std::get_if<records::Error>(&found)) return failure(asJson, *e);
    const auto &all = std::get<std::vector<records::FlashRecord>>(found);
    // The summary counts only what the filter let through, but sayAside() counts the whole local
    // history, whatever --since or --station say.
    if (args.has("summary")) {
        printSummary(records::summarize(all), asJson);
        if (!args.has("quiet")) sayAside(where);
    } else {
        printRecords(all, asJson);
    }
    // Success means the records could be read: finding none, or finding failed flashes, still
    // returns 0.
    return 0;
}

}  // namespace tools
