/*
 * Turns the outcome of a flash into a record, writes it and decides whether a failed write counts
 * against the exit status. open comes first and gives a Recording with or without a recorder. A
 * caller then either passes what recordOf builds to write, or feeds a supervisor's events to
 * follow, which gathers times and the held firmware per flash and does both steps at the result.
 * The id that comes back from write goes into resultFacts and recordedLine; an empty one means
 * nothing was recorded.
 */
#include "tools/corvane-cli/recording.h"

#include <cstdio>
#include <span>

#include "protocol/bytes.h"
#include "records/flash_record.h"
#include "tools/run/exit_status.h"
#include "tools/run/report.h"

namespace tools {
namespace {

void say(const std::string &text) { std::fprintf(stderr, "corvane-cli: record: %s\n", text.c_str()); }

std::optional<std::string> versionOf(const isp_firmware_info &f) {
    if (!f.says || !f.version_known) return std::nullopt;
    return std::to_string(f.major) + "." + std::to_string(f.minor) + "." + std::to_string(f.patch);
}

// Only a negative number means that no board is stated; board 0 is kept.
std::optional<std::int64_t> boardOf(const isp_firmware_info &f) {
    if (!f.says || f.board < 0) return std::nullopt;
    return f.board;
}

// Stopped before anything was erased: the load, the connect, or the
// library's check of the file against the controller.
bool nothingErased(const Outcome &o) {
    using isp::flash::Stage;
    return !o.ok() && (o.stage == Stage::Load || o.stage == Stage::Connect || o.kind == ISP_ERR_WRONG_BOARD ||
                       o.kind == ISP_ERR_OLDER_FIRMWARE);
}

}  // namespace

RecordChoice recordChoice(const program::cmdline::Parsed &args) {
    RecordChoice c;
    c.off = args.has("no-record");
    c.where = args.last("record").value_or("");
    c.station = args.last("station").value_or("");
    if (c.station.empty()) c.station = records::hostName();
    if (auto op = args.last("operator"); op && !op->empty()) c.operatorName = *op;
    return c;
}

std::variant<Recording, records::Error> Recording::open(const RecordChoice &choice, records::FileFacts facts) {
    if (choice.off) return Recording(choice, std::nullopt, std::move(facts));
    // A place the user named, or a required record, must work, so failing to open it is an error.
    // The default place is a convenience: its failure is said and the flash goes on without a
    // recorder.
    const bool named = !choice.where.empty() || choice.required;
    auto recorder = records::Recorder::open(choice.where, say);
    if (auto *e = std::get_if<records::Error>(&recorder)) {
        if (named) return *e;
        say(e->text() + "; this flash goes unrecorded");
        return Recording(choice, std::nullopt, std::move(facts));
    }
    std::get<records::Recorder>(recorder).wake();  // what earlier runs left queued goes on
    return Recording(choice, std::move(std::get<records::Recorder>(recorder)), std::move(facts));
}

records::FlashRecord Recording::recordOf(const Controller &controller, const Outcome &o,
                                         const std::optional<isp_firmware_info> &held, const records::StageClock &clock,
                                         bool dryRun) const {
    return recordOf(controller, o, held, clock, dryRun, facts_);
}

records::FlashRecord Recording::recordOf(const Controller &controller, const Outcome &o,
                                         const std::optional<isp_firmware_info> &held, const records::StageClock &clock,
                                         bool dryRun, const records::FileFacts &file) const {
    records::FlashRecord r;
    r.id = records::newRecordId();
    clock.stamp(r);
    r.station = choice_.station;
    r.operatorName = choice_.operatorName;
    r.where = controller.where;
    r.serial = controller.serial;
    if (held) {
        r.boardBefore = boardOf(*held);
        r.versionBefore = versionOf(*held);
    }
    // A flash from 1.2.0 to 1.3.0 records 1.3.0 after success, and 1.2.0 when it was a dry run or
    // stopped before the erase. A failure later than that leaves both fields unset, since what the
    // controller then holds is unknown.
    if (o.ok() && !dryRun) {  // verified: it holds the file now
        r.boardAfter = r.boardBefore;
        r.versionAfter = file.version;
    } else if (dryRun || nothingErased(o)) {
        r.boardAfter = r.boardBefore;
        r.versionAfter = r.versionBefore;
    }
    r.fileName = file.name;
    r.fileSha256 = file.fileSha256;
    r.imageSha256 = file.imageSha256;
    r.fileVersion = file.version;
    r.signers = file.signers;
    r.feedTarget = file.feedTarget;
    r.feedTargetsVersion = file.feedTargetsVersion;
    r.programVersion = CORVANE_VERSION;
    // Success is tested before the signal, so a flash that finished although a signal came is
    // recorded as flashed.
    r.result = o.ok() ? (dryRun ? "checked" : "flashed") : o.signal ? "interrupted" : "failed";
    // The records keep the tool's exit status for this controller, as the
    // command line would end with it: made here, at the edge, from the outcome.
    r.status = exitStatus(o);
    if (!o.ok()) {
        r.stage = o.stageName();
        r.error = o.error;
        if (o.kind != ISP_ERR_NONE) {
            r.reason = isp_error_name(o.kind);
            r.reasonCode = o.kind;
        }
    }
    r.dryRun = dryRun;
    // A dry run erases nothing, so there a failure at whatever stage counts as refused before the
    // erase.
    r.refusedBeforeErase = dryRun ? !o.ok() : nothingErased(o);
    return r;
}

Recording::Committed Recording::write(const records::FlashRecord &record) {
    if (!recorder_) return {};
    const auto e = recorder_->write(record);
    if (!e) return {kOk, record.id};
    const bool named = !choice_.where.empty() || choice_.required;
    // Only the first failure is printed, so a station with a full disk does not repeat it for
    // every controller. status_ still keeps kLogFailed when the place was named.
    if (!said_) say(e->text() + (named ? "" : "; the flash goes on unrecorded"));
    said_ = true;
    if (named) status_ = kLogFailed;
    return {named ? kLogFailed : kOk, ""};
}

Recording::Committed Recording::follow(const Supervisor::Flash &flash, const Event &e,
                                       const records::FileFacts *facts) {
    // Entries are keyed by the address of the flash, which must therefore stay put until its
    // Result. The facts are taken from the first event alone and kept as a pointer, so they must
    // live as long.
    auto at = followed_.find(&flash);
    if (at == followed_.end())
        at = followed_.emplace(&flash, Followed{records::StageClock(flash.started), facts ? facts : &facts_, {}}).first;
    Followed &f = at->second;
    switch (e.kind) {
    case Event::Kind::Taken:
        f.clock.taken();
        f.held = e.held;
        return {};
    case Event::Kind::Start: f.clock.progress(e.stage, 0); return {};
    case Event::Kind::Progress: f.clock.progress(e.stage, e.percent); return {};
    case Event::Kind::End: f.clock.progress(e.stage, 100); return {};
    case Event::Kind::Result: break;
    }
    // Built before the erase, because f refers into the entry that goes. Erasing keeps a later
    // flash at the same address from inheriting this clock.
    const auto record = recordOf(flash.controller, e.outcome, f.held, f.clock, false, *f.facts);
    followed_.erase(at);
    return write(record);
}

records::FileFacts factsOf(const std::string &file, const isp_file_facts &facts) {
    records::FileFacts f{file,
                         isp::hex(std::span(facts.file_sha256)),
                         isp::hex(std::span(facts.image_sha256)),
                         std::nullopt,
                         "",
                         std::nullopt,
                         std::nullopt};
    // The leading 1 fills says, so that version_known alone decides whether there is a version.
    f.version = versionOf({1, facts.board, facts.version_known, facts.major, facts.minor, facts.patch});
    // The count is capped at ISP_MAX_SIGNERS so that the index stays within the array even if more
    // are reported.
    for (int32_t i = 0; i < facts.signer_count && i < ISP_MAX_SIGNERS; ++i) {
        if (i) f.signers += ',';
        f.signers += isp::hex(std::span(facts.signers[i]));
    }
    return f;
}

program::json::Object Recording::resultFacts(const std::string &recordId, const records::FileFacts *facts) const {
    const auto hash = [](const std::string &hex) {
        return hex.empty() ? program::json::Value() : program::json::Value(hex);
    };
    const records::FileFacts &f = facts ? *facts : facts_;
    auto doc = program::json::Object()
                   .add("record_id", recordId.empty() ? program::json::Value() : program::json::Value(recordId))
                   .add("file_sha256", hash(f.fileSha256))
                   .add("image_sha256", hash(f.imageSha256.value_or("")));
    // feedTargetsVersion is read without a test: whoever sets feedTarget must set it too.
    if (f.feedTarget) doc.addText("feed_target", *f.feedTarget).add("feed_targets_version", *f.feedTargetsVersion);
    return doc;
}

std::string Recording::recordedLine(const Supervisor::Flash &flash, const std::string &resultLine,
                                    const std::string &recordId, const records::FileFacts *facts) const {
    return recordId.empty() ? "" : tools::recordedLine(flash.controller, resultLine, resultFacts(recordId, facts));
}

}  // namespace tools
