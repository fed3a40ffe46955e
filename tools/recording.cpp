#include "tools/recording.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <unistd.h>
#include <vector>

#include "posix/io.h"
#include "records/flash_record.h"
#include "tools/exit_status.h"
#include "tools/report.h"
#include "tools/station.h"

namespace tools {
namespace {

void say(const std::string &text) { std::fprintf(stderr, "corvane-cli: record: %s\n", text.c_str()); }

std::optional<std::string> versionOf(const isp_firmware_info &f) {
    if (!f.says || !f.version_known) return std::nullopt;
    return std::to_string(f.major) + "." + std::to_string(f.minor) + "." + std::to_string(f.patch);
}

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

std::variant<Recording, records::Error> Recording::open(const RecordChoice &choice, const std::string &file,
                                                        std::optional<records::FileFacts> given) {
    if (choice.off) return Recording(choice, std::nullopt, given.value_or(records::FileFacts{}));
    const bool named = !choice.where.empty() || choice.required;
    const auto fail = [&](const records::Error &e) -> std::variant<Recording, records::Error> {
        if (named) return e;
        say(e.text() + "; this flash goes unrecorded");
        return Recording(choice, std::nullopt, {});
    };
    auto facts = given ? std::variant<records::FileFacts, records::Error>(*given) : records::factsOfFile(file);
    if (auto *e = std::get_if<records::Error>(&facts)) return fail(*e);
    auto recorder = records::Recorder::open(choice.where, say);
    if (auto *e = std::get_if<records::Error>(&recorder)) return fail(*e);
    std::get<records::Recorder>(recorder).push();  // what earlier runs left queued
    return Recording(choice, std::move(std::get<records::Recorder>(recorder)),
                     std::move(std::get<records::FileFacts>(facts)));
}

records::FlashRecord Recording::recordOf(const Controller &controller, const Outcome &o,
                                         const std::optional<isp_firmware_info> &held, const records::StageClock &clock,
                                         bool dryRun) const {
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
    if (o.ok() && !dryRun) {  // verified: it holds the file now
        r.boardAfter = r.boardBefore;
        r.versionAfter = facts_.version;
    } else if (dryRun || nothingErased(o)) {
        r.boardAfter = r.boardBefore;
        r.versionAfter = r.versionBefore;
    }
    r.fileName = facts_.name;
    r.fileSha256 = facts_.sha256;
    r.fileVersion = facts_.version;
    r.signers = facts_.signers;
    r.programVersion = CORVANE_VERSION;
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
    r.refusedBeforeErase = dryRun ? !o.ok() : nothingErased(o);
    return r;
}

int Recording::write(const records::FlashRecord &record) {
    if (!recorder_) return kOk;
    const auto e = recorder_->write(record);
    if (!e) {
        lastId_ = record.id;
        return kOk;
    }
    lastId_.clear();
    const bool named = !choice_.where.empty() || choice_.required;
    if (!said_) say(e->text() + (named ? "" : "; the flash goes on unrecorded"));
    said_ = true;
    if (named) status_ = kLogFailed;
    return named ? kLogFailed : kOk;
}

int Recording::follow(const Supervisor::Flash &flash, const Event &e) {
    auto at = followed_.find(&flash);
    if (at == followed_.end()) at = followed_.emplace(&flash, Followed{records::StageClock(flash.started), {}}).first;
    Followed &f = at->second;
    switch (e.kind) {
    case Event::Kind::Taken:
        f.clock.taken();
        f.held = e.held;
        return kOk;
    case Event::Kind::Start: f.clock.progress(e.stage, 0); return kOk;
    case Event::Kind::Progress: f.clock.progress(e.stage, e.percent); return kOk;
    case Event::Kind::End: f.clock.progress(e.stage, 100); return kOk;
    case Event::Kind::Result: break;
    }
    const auto record = recordOf(flash.controller, e.outcome, f.held, f.clock, false);
    followed_.erase(at);
    return write(record);
}

std::variant<records::FileFacts, records::Error> factsOfImage(const std::string &file, int image) {
    std::vector<std::uint8_t> bytes;
    std::uint8_t chunk[65536];
    for (off_t at = 0;;) {
        const ssize_t n = isp::posix::retry([&] { return ::pread(image, chunk, sizeof chunk, at); });
        if (n < 0)
            return records::Error{"the run's image of " + file, "cannot read it", std::strerror(errno),
                                  records::ErrorKind::Read};
        if (n == 0) break;
        bytes.insert(bytes.end(), chunk, chunk + n);
        at += n;
    }
    return records::factsOf(file, bytes);
}

std::variant<Recording, records::Error> Recording::openForImage(const RecordChoice &choice, const std::string &file,
                                                                int image) {
    // Taken even when no record is kept: the station's lines and log name them.
    auto facts = factsOfImage(file, image);
    if (auto *e = std::get_if<records::Error>(&facts)) {
        if (choice.off) return open(choice, file, records::FileFacts{file, "", std::nullopt, ""});
        if (!choice.where.empty() || choice.required) return *e;
        say(e->text() + "; this flash goes unrecorded");
        RecordChoice off = choice;
        off.off = true;
        return open(off, file, records::FileFacts{file, "", std::nullopt, ""});
    }
    return open(choice, file, std::get<records::FileFacts>(facts));
}

}  // namespace tools
