/*
 * Writes a flash's events as JSON lines and reads them back. EventStream turns stage and percent
 * calls into Event values, and eventLine() gives each a common head plus the members its kind
 * needs. readEvent() goes the other way and refuses a line whose required members are missing or
 * out of range, so a member changed on one side must change on the other. Between calls the stream
 * keeps the stage, the last percent sent and when it was sent.
 */
#include "tools/run/events.h"

#include <chrono>

#include "ispdll.h"
#include "program/json.h"
#include "program/json_read.h"
#include "program/utc_text.h"
#include "protocol/mtp_file.h"
#include "tools/run/exit_status.h"
#include "tools/run/report.h"

namespace tools {
namespace {

namespace json = program::json;
using Kind = Event::Kind;

// Used in both directions: wordOf() writes from it and readEvent() looks words up in it.
// "recorded" has no row, so readEvent() gives nullopt for such a line.
const struct {
    Kind kind;
    const char *word;
} kKinds[] = {
    {Kind::Taken, "taken"}, {Kind::Start, "start"},   {Kind::Progress, "progress"},
    {Kind::End, "end"},     {Kind::Result, "result"},
};

const char *wordOf(Kind kind) {
    for (const auto &k : kKinds)
        if (k.kind == kind) return k.word;
    return "";
}

json::Object head(const char *word, const std::string &time, const Controller &c) {
    json::Object o;
    o.add("event", word).add("time", time).addText("where", c.where).addText("serial", c.serial);
    return o;
}

}  // namespace

std::string recordedLine(const Controller &c, const std::string &resultLine, const json::Object &facts) {
    std::string time = program::utcText(std::chrono::system_clock::now());
    // The clock's time stands unless the result line parses and its "time" is text.
    if (const auto result = json::readFlatObject(resultLine))
        if (auto at = result->find("time"); at != result->end() && at->second.kind == json::Scalar::Kind::Text)
            time = at->second.text;
    return head("recorded", time, c).append(facts).str() + "\n";
}

std::string eventLine(const Controller &c, const Event &e) {
    // Stamped as it is written, to the millisecond: a line read back later
    // still says when its controller got there.
    json::Object o = head(wordOf(e.kind), program::utcText(std::chrono::system_clock::now()), c);
    switch (e.kind) {
    case Kind::Taken:
        // Without held the line has no "board" at all, which readEvent() tells apart from a null
        // board.
        if (e.held) o.append(jsonFirmware(*e.held));
        break;
    case Kind::Start:
    case Kind::End: o.add("stage", e.stage); break;
    case Kind::Progress: o.add("stage", e.stage).add("percent", e.percent); break;
    case Kind::Result:
        o.add("ok", e.outcome.ok());
        addOutcome(o, e.outcome);
        // Null on success, where readEvent() stops at status 0 and does not look for it.
        o.add("reason_code", e.outcome.ok() ? json::Value() : json::Value(e.outcome.kind));
        break;
    }
    return o.str() + "\n";
}

std::optional<Event> readEvent(const std::string &line) {
    const auto o = json::readFlatObject(line);
    if (!o) return std::nullopt;
    using S = json::Scalar::Kind;
    // Null both for an absent key and for a value that is not text. The pointer is into o and
    // lives no longer than it.
    const auto text = [&](const char *key) -> const std::string * {
        auto it = o->find(key);
        return it != o->end() && it->second.kind == S::Text ? &it->second.text : nullptr;
    };
    const auto number = [&](const char *key) -> std::optional<std::int64_t> {
        auto it = o->find(key);
        if (it == o->end() || it->second.kind != S::Number) return std::nullopt;
        return it->second.number;
    };
    const std::string *word = text("event");
    if (!word) return std::nullopt;
    Event e;
    bool known = false;
    for (const auto &k : kKinds)
        if (*word == k.word) {
            e.kind = k.kind;
            known = true;
        }
    if (!known) return std::nullopt;
    const std::string *stage = text("stage");
    switch (e.kind) {
    case Kind::Taken: {
        // "board" null: a controller that says neither board nor version.
        auto board = o->find("board");
        if (board == o->end()) return e;
        // "board":4 with "version":"3.0.0" gives says 1, board 4 and a known 3.0.0; both null
        // leaves says 0, board -1 and version_known 0.
        isp_firmware_info held{};
        held.board = -1;
        if (board->second.kind == S::Number) {
            held.says = 1;
            held.board = static_cast<std::int32_t>(board->second.number);
        }
        if (const std::string *version = text("version")) {
            const auto v = isp::mtp::parseVersion(*version);
            // Text that does not parse spoils the whole line, while a null or absent version only
            // stays unknown.
            if (!v) return std::nullopt;
            held.version_known = 1;
            held.major = v->major;
            held.minor = v->minor;
            held.patch = v->patch;
        }
        e.held = held;
        return e;
    }
    case Kind::Start:
    case Kind::End:
    case Kind::Progress: {
        if (!stage) return std::nullopt;
        e.stage = *stage;
        if (e.kind != Kind::Progress) return e;
        const auto percent = number("percent");
        if (!percent || *percent < 0 || *percent > 100) return std::nullopt;
        e.percent = static_cast<int>(*percent);
        return e;
    }
    case Kind::Result: {
        const auto status = number("status");
        if (!status || *status < 0 || *status > 255) return std::nullopt;
        if (*status == kOk) return e;
        const auto kind = number("reason_code");
        const std::string *error = text("error");
        if (!stage || !kind || *kind < 0 || *kind > ISP_ERR_LAST || !error) return std::nullopt;
        const auto named = isp::flash::stageNamed(*stage);
        // Outcome::ok() tests for Stage::None, so accepting it here would turn a failure into a
        // success.
        if (!named || *named == isp::flash::Stage::None) return std::nullopt;
        e.outcome.stage = *named;
        // Status 130 gives signal 2, from which exitStatus() makes 130 again; status 6 gives
        // signal 0, and the stage decides.
        e.outcome.signal = signalOf(static_cast<int>(*status));
        e.outcome.kind = static_cast<int>(*kind);
        e.outcome.error = *error;
        return e;
    }
    }
    return std::nullopt;
}

void EventStream::taken(const std::optional<isp_firmware_info> &held) { send({Kind::Taken, "", 0, {}, held}); }

void EventStream::progress(const char *stage, int percent) {
    if (stage_ != stage) {
        stage_ = stage;
        // Below every real percent, so that the new stage's 0 passes the test that follows.
        percent_ = -1;
        send({Kind::Start, stage_, 0, {}, std::nullopt});
    }
    if (percent <= percent_) return;
    const auto now = std::chrono::steady_clock::now();
    // A stage's first line and its 100 skip the gap. With a gap of 40 ms, 0 is sent, 1 after 10 ms
    // is dropped, and 2 after 45 ms is sent, because a dropped percent changes neither sent_ nor
    // percent_.
    if (percent != 100 && percent_ >= 0 && now - sent_ < gap_) return;
    sent_ = now;
    percent_ = percent;
    send({Kind::Progress, stage_, percent, {}, std::nullopt});
    // Sent once per stage: a repeated 100 has already returned above as no higher than percent_.
    if (percent == 100) send({Kind::End, stage_, 0, {}, std::nullopt});
}

void EventStream::result(const Outcome &o) { send({Kind::Result, "", 0, o, std::nullopt}); }

}  // namespace tools
