/*
 * Holds the table of record columns, converts a FlashRecord to a row of optional texts and back,
 * and makes a record's id and default station name. Rows are positional: columns(), toFields and
 * fromFields must list the same fields in the same order, and the server's insert and select are
 * built from columns() too. A new column therefore needs a change at the same position in all
 * three. Names that are not UTF-8 travel twice, as text and as hex, and the hex wins on the way
 * back.
 */
#include "records/flash_record.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <stdexcept>
#include <system_error>

#include "program/json.h"

namespace records {
namespace {

std::optional<std::string> text(const std::optional<std::int64_t> &n) {
    return n ? std::optional(std::to_string(*n)) : std::nullopt;
}
// stoll throws when the text does not start with a number or is out of range; fromFields lets that
// pass to its caller, and ServerLink::select turns it into a Read error.
std::optional<std::int64_t> number(const std::optional<std::string> &t) {
    return t ? std::optional(std::stoll(*t)) : std::nullopt;
}
std::string stageColumn(const char *stage) { return std::string(stage) + "_ms"; }

// The names whose bytes a _hex column keeps when they are not UTF-8.
std::optional<std::string> hexIfNeeded(const std::optional<std::string> &text) {
    // NULL in the _hex column means that the text column already holds the exact bytes.
    if (!text || program::json::isUtf8(*text)) return std::nullopt;
    return program::json::hexBytes(*text);
}

// The bytes of a _hex column; the text itself when there is none (or it is no hex).
std::optional<std::string> bytesOf(const std::optional<std::string> &text, const std::optional<std::string> &hex) {
    // Any flaw in the hex, an odd length here or a bad digit below, gives up the decoding as a
    // whole and returns the text, never a half-decoded name.
    if (!hex || hex->size() % 2) return text;
    std::string out;
    for (std::size_t i = 0; i < hex->size(); i += 2) {
        // Lower-case digits only. "e9" gives 14 and 9, so 14 * 16 + 9 = 233, the byte 0xE9.
        const auto digit = [](char c) { return c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= '0' && c <= '9' ? c - '0' : -1; };
        const int high = digit((*hex)[i]), low = digit((*hex)[i + 1]);
        if (high < 0 || low < 0) return text;
        out += static_cast<char>(high * 16 + low);
    }
    return out;
}

}  // namespace

const std::vector<Column> &columns() {
    // Built on the first call and shared afterwards, so the reference returned stays valid.
    static const std::vector<Column> all = [] {
        std::vector<Column> c = {
            {"id", ColumnKind::Text, true},
            {"started_at", ColumnKind::Time, true},
            {"ended_at", ColumnKind::Time, true},
            {"station", ColumnKind::Text, true},
            {"operator", ColumnKind::Text, false},
            {"place", ColumnKind::Text, true},
            {"serial", ColumnKind::Text, true},
            {"board_before", ColumnKind::Integer, false},
            {"version_before", ColumnKind::Text, false},
            {"board_after", ColumnKind::Integer, false},
            {"version_after", ColumnKind::Text, false},
            {"file_name", ColumnKind::Text, true},
            {"file_sha256", ColumnKind::Text, true},
            {"file_version", ColumnKind::Text, false},
            {"signers", ColumnKind::Text, true},
            {"program_version", ColumnKind::Text, true},
        };
        // The names stay alive for the program's life: kept in a static list.
        static const std::vector<std::string> stageNames = [] {
            std::vector<std::string> n;
            for (const auto s : kTimedStages) n.push_back(stageColumn(isp::flash::stageName(s)));
            return n;
        }();
        // The pointers are taken only once stageNames is complete: a push_back that reallocates
        // could move the strings and leave earlier c_str() values dangling.
        for (const auto &n : stageNames) c.push_back({n.c_str(), ColumnKind::Integer, false});
        const std::vector<Column> rest = {
            {"result", ColumnKind::Text, true},          {"status", ColumnKind::Integer, true},
            {"stage", ColumnKind::Text, false},          {"reason", ColumnKind::Text, false},
            {"reason_code", ColumnKind::Integer, false}, {"error", ColumnKind::Text, false},
            {"dry_run", ColumnKind::Flag, true},         {"refused_before_erase", ColumnKind::Flag, true},
            // Added by the schema's version 2.
            {"image_sha256", ColumnKind::Text, false},   {"station_hex", ColumnKind::Text, false},
            {"operator_hex", ColumnKind::Text, false},   {"place_hex", ColumnKind::Text, false},
            {"serial_hex", ColumnKind::Text, false},     {"file_name_hex", ColumnKind::Text, false},
            // Added by the schema's version 3.
            {"feed_target", ColumnKind::Text, false},    {"feed_targets_version", ColumnKind::Integer, false},
        };
        c.insert(c.end(), rest.begin(), rest.end());
        return c;
    }();
    return all;
}

// An absent optional becomes NULL, while an empty string stays an empty text; numbers are written
// in decimal and flags as "1" or "0".
Fields toFields(const FlashRecord &r) {
    Fields f = {r.id,         r.startedAt,         r.endedAt,       r.station,          r.operatorName, r.where,
                r.serial,     text(r.boardBefore), r.versionBefore, text(r.boardAfter), r.versionAfter, r.fileName,
                r.fileSha256, r.fileVersion,       r.signers,       r.programVersion};
    // One field per entry of kTimedStages, NULL for a stage that did not run, so the count stays
    // fixed.
    for (const auto &ms : r.stageMs) f.push_back(text(ms));
    f.insert(f.end(), {r.result, std::to_string(r.status), r.stage, r.reason, text(r.reasonCode), r.error,
                       r.dryRun ? "1" : "0", r.refusedBeforeErase ? "1" : "0", r.imageSha256,
                       hexIfNeeded(r.station), hexIfNeeded(r.operatorName), hexIfNeeded(r.where),
                       hexIfNeeded(r.serial), hexIfNeeded(r.fileName), r.feedTarget, text(r.feedTargetsVersion)});
    return f;
}

FlashRecord fromFields(const Fields &f) {
    // Checked first because `next` indexes without a bound. The throw is an invalid_argument,
    // which callers must expect beside those of number().
    if (f.size() != columns().size())
        throw std::invalid_argument("a record has " + std::to_string(columns().size()) + " columns");
    FlashRecord r;
    std::size_t i = 0;
    // Each call consumes one column, so the order of the statements below is the mapping itself;
    // moving or dropping one shifts every field after it.
    const auto next = [&] { return f[i++]; };
    // For fields that are plain strings: NULL is read as empty.
    const auto nextText = [&] { return next().value_or(""); };
    r.id = nextText();
    r.startedAt = nextText();
    r.endedAt = nextText();
    r.station = nextText();
    r.operatorName = next();
    r.where = nextText();
    r.serial = nextText();
    r.boardBefore = number(next());
    r.versionBefore = next();
    r.boardAfter = number(next());
    r.versionAfter = next();
    r.fileName = nextText();
    r.fileSha256 = nextText();
    r.fileVersion = next();
    r.signers = nextText();
    r.programVersion = nextText();
    for (auto &ms : r.stageMs) ms = number(next());
    r.result = nextText();
    r.status = number(next()).value_or(0);
    r.stage = next();
    r.reason = next();
    r.reasonCode = number(next());
    r.error = next();
    // Only the exact text "1" is true; NULL and other texts read as false.
    r.dryRun = nextText() == "1";
    r.refusedBeforeErase = nextText() == "1";
    r.imageSha256 = next();
    // The text columns were read further up, so each name can now be replaced by its exact bytes
    // if its _hex column is set. The five calls follow the order of those columns.
    r.station = bytesOf(r.station, next()).value_or("");
    r.operatorName = bytesOf(r.operatorName, next());
    r.where = bytesOf(r.where, next()).value_or("");
    r.serial = bytesOf(r.serial, next()).value_or("");
    r.fileName = bytesOf(r.fileName, next()).value_or("");
    r.feedTarget = next();
    r.feedTargetsVersion = number(next());
    return r;
}

std::string newRecordId() {
    unsigned char b[16];
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop goes
    // on until all 16 are filled. Other errors throw: no id is made from partly filled bytes.
    for (std::size_t got = 0; got < sizeof b;) {
        const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw std::system_error(errno, std::generic_category(), "record id: getrandom");
        got += static_cast<std::size_t>(n);
    }
    // The masks keep the low bits random: 0xab becomes 0x4b here, and 0xff becomes 0xbf in the
    // next line.
    b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    // 32 hex digits, 4 dashes and the closing zero.
    char out[37];
    std::snprintf(out, sizeof out, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", b[0], b[1],
                  b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return out;
}

std::string hostName() {
    char name[HOST_NAME_MAX + 1] = {};
    // The array starts zeroed and its last byte is withheld from the call, so the name is
    // terminated even if it was cut short. A failed call or an empty name gives "localhost", so
    // the station is never empty.
    if (::gethostname(name, sizeof name - 1) != 0 || name[0] == '\0') return "localhost";
    return name;
}

}  // namespace records
