#include "records/sqlite_history.h"

#include <sqlite3.h>
#include <sys/stat.h>

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <set>
#include <stdexcept>

#include "program/utc_text.h"
#include "protocol/input_file.h"
#include "records/schema.h"

namespace records {
namespace {

// corvane's mark in the file's header ("CVNR"), so that another program's
// database is never taken for a history.
constexpr int kApplicationId = 0x43564e52;

struct Finalize {
    void operator()(sqlite3_stmt *s) const { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, Finalize>;

// A path as an SQLite URI's path: '%', '?' and '#' escaped.
std::string uriPath(const std::string &path) {
    std::string out;
    for (char c : path) {
        if (c == '%' || c == '?' || c == '#') {
            char hex[4];
            std::snprintf(hex, sizeof hex, "%%%02X", static_cast<unsigned char>(c));
            out += hex;
        } else {
            out += c;
        }
    }
    return out;
}

std::string columnList() {
    std::string list;
    for (const auto &c : columns()) list += (list.empty() ? "" : ", ") + std::string(c.name);
    return list;
}

// The connection to one history file as the calls below use it: its
// statements run, its errors named with the file's path.
class Connection {
public:
    Connection(sqlite3 *db, const std::string &path) : db_(db), path_(path) {}

    Error error(const std::string &step, ErrorKind kind) const { return {path_, step, sqlite3_errmsg(db_), kind}; }

    // A statement, or nothing when SQLite refuses it (error() says why).
    Statement prepare(const std::string &sql) const {
        sqlite3_stmt *s = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &s, nullptr) != SQLITE_OK) return nullptr;
        return Statement(s);
    }
    bool exec(const char *sql) const { return sqlite3_exec(db_, sql, nullptr, nullptr, nullptr) == SQLITE_OK; }

    // The first column of the first row of sql, read as a number.
    std::optional<std::int64_t> number(const char *sql) const {
        auto s = prepare(sql);
        if (!s || sqlite3_step(s.get()) != SQLITE_ROW) return std::nullopt;
        return sqlite3_column_int64(s.get(), 0);
    }

private:
    sqlite3 *db_;
    const std::string &path_;
};

// The columns to read, as this file has them: NULL for one that a history
// of an older schema, read and never upgraded, does not have.
std::string selectList(const Connection &s, const std::string &prefix = "") {
    std::set<std::string> present;
    if (auto q = s.prepare("SELECT name FROM pragma_table_info('flashes')"))
        while (sqlite3_step(q.get()) == SQLITE_ROW)
            present.insert(reinterpret_cast<const char *>(sqlite3_column_text(q.get(), 0)));
    std::string list;
    for (const auto &c : columns())
        list += (list.empty() ? "" : ", ") + (present.count(c.name) ? prefix + c.name : std::string("NULL"));
    return list;
}

bool bindText(sqlite3_stmt *s, int index, const std::optional<std::string> &value) {
    if (!value) return sqlite3_bind_null(s, index) == SQLITE_OK;
    return sqlite3_bind_text(s, index, value->data(), static_cast<int>(value->size()), SQLITE_TRANSIENT) == SQLITE_OK;
}

std::variant<std::vector<FlashRecord>, Error> rows(sqlite3_stmt *s, const Connection &connection) {
    std::vector<FlashRecord> out;
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        Fields f(columns().size());
        for (int i = 0; i < static_cast<int>(f.size()); ++i)
            if (sqlite3_column_type(s, i) != SQLITE_NULL)
                f[static_cast<std::size_t>(i)] = std::string(reinterpret_cast<const char *>(sqlite3_column_text(s, i)),
                                                             static_cast<std::size_t>(sqlite3_column_bytes(s, i)));
        try {
            out.push_back(fromFields(f));
        } catch (const std::exception &) {
            return Error{"", "cannot read the records", "a number column holds no number", ErrorKind::Read};
        }
    }
    if (rc != SQLITE_DONE) return connection.error("cannot read the records", ErrorKind::Read);
    return out;
}

// Rolls back a transaction that did not commit.
class Transaction {
public:
    explicit Transaction(const Connection &s) : s_(s), open_(s.exec("BEGIN IMMEDIATE")) {}
    ~Transaction() {
        if (open_) s_.exec("ROLLBACK");
    }
    bool began() const { return open_; }
    bool commit() {
        if (!s_.exec("COMMIT")) return false;
        open_ = false;
        return true;
    }

private:
    const Connection &s_;
    bool open_;
};

}  // namespace

void SqliteHistory::Close::operator()(sqlite3 *db) const { sqlite3_close_v2(db); }

SqliteHistory::~SqliteHistory() {
    // The log folded into the file and emptied: a copy of the file alone
    // holds every record (the last connection's close removes the log).
    if (db_ && writer_) sqlite3_wal_checkpoint_v2(db_.get(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, nullptr, nullptr);
}

std::variant<SqliteHistory, Error> SqliteHistory::open(const std::string &path, Mode mode) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (!S_ISREG(st.st_mode))
            return Error{path, "cannot open", std::string("is ") + isp::fileKind(st.st_mode) + ", not a regular file",
                         ErrorKind::Open};
    } else if (errno != ENOENT || mode == Mode::Read) {
        return Error{path, "cannot open", std::strerror(errno), ErrorKind::Open};
    }
    const int flags = (mode == Mode::Write ? SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE : SQLITE_OPEN_READONLY) |
                      SQLITE_OPEN_NOFOLLOW;
    sqlite3 *raw = nullptr;
    int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
    // A reader who may not create the log's index beside the file (a folder
    // it cannot write) reads a file whose log is empty as it stands: no
    // writer has it open, as a writer's close removes the log.
    if (rc == SQLITE_OK && mode == Mode::Read &&
        sqlite3_exec(raw, "SELECT count(*) FROM sqlite_schema", nullptr, nullptr, nullptr) != SQLITE_OK &&
        ::access((path + "-wal").c_str(), F_OK) != 0) {
        sqlite3_close_v2(raw);
        raw = nullptr;
        rc = sqlite3_open_v2(("file:" + uriPath(path) + "?immutable=1").c_str(), &raw,
                             SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOFOLLOW, nullptr);
    }
    SqliteHistory history(path, raw);
    Connection s(raw, history.path_);
    if (rc != SQLITE_OK) return s.error("cannot open", ErrorKind::Open);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, 10000);

    // Looked at before anything is written: a file that is no database, or
    // not ours, or of a newer schema, is left exactly as it was.
    const auto tables = s.number("SELECT count(*) FROM sqlite_schema");
    if (!tables) return s.error("cannot read", ErrorKind::NotOurs);
    const auto version = s.number("PRAGMA user_version").value_or(-1);
    const auto app = s.number("PRAGMA application_id").value_or(-1);
    if ((app != 0 && app != kApplicationId) || (app == 0 && *tables > 0))
        return Error{path, "refused", "not a corvane history (another program's database): nothing was written",
                     ErrorKind::NotOurs};
    if (version > kSqliteSchema)
        return Error{path, "refused",
                     "its schema is version " + std::to_string(version) + ", newer than this corvane knows (" +
                         std::to_string(kSqliteSchema) + "): use the newer corvane that wrote it; nothing was written",
                     ErrorKind::NewerSchema};
    if (mode == Mode::Read) {
        if (version == 0) return Error{path, "cannot read", "no records in it yet", ErrorKind::Read};
        return history;
    }

    auto wal = s.prepare("PRAGMA journal_mode=WAL");
    if (!wal || sqlite3_step(wal.get()) != SQLITE_ROW ||
        std::strcmp(reinterpret_cast<const char *>(sqlite3_column_text(wal.get(), 0)), "wal") != 0)
        return s.error("cannot turn write-ahead logging on", ErrorKind::Open);
    wal.reset();
    if (!s.exec("PRAGMA synchronous=FULL")) return s.error("cannot ask for full sync", ErrorKind::Open);
    // Folded in every 1000 pages (SQLite's own bound); emptied down to this
    // once folded, so that a long run leaves no large log behind it.
    if (!s.exec("PRAGMA journal_size_limit=4194304")) return s.error("cannot bound its log", ErrorKind::Open);
    // A writer's page cache stays small however long it runs: a station that
    // appends for months would otherwise keep its index's pages, one by one
    // as new ids land all over it, up to SQLite's default of 2 MiB.
    if (!s.exec("PRAGMA cache_size=-256")) return s.error("cannot bound the page cache", ErrorKind::Open);
    history.writer_ = true;

    if (version == kSqliteSchema) return history;
    // Another writer may be creating the schema at this moment: looked at
    // again inside the transaction.
    Transaction t(s);
    if (!t.began()) return s.error("cannot begin the schema's upgrade", ErrorKind::Open);
    const auto now = s.number("PRAGMA user_version").value_or(-1);
    if (now > kSqliteSchema) return Error{path, "refused", "its schema became newer meanwhile", ErrorKind::NewerSchema};
    for (auto v = now; v < kSqliteSchema; ++v)
        if (!s.exec(sqliteUpgrades()[static_cast<std::size_t>(v)]))
            return s.error("cannot upgrade its schema to version " + std::to_string(v + 1), ErrorKind::Open);
    const std::string stamp = "PRAGMA user_version=" + std::to_string(kSqliteSchema) +
                              "; PRAGMA application_id=" + std::to_string(kApplicationId);
    if (now < kSqliteSchema && !s.exec(stamp.c_str())) return s.error("cannot stamp its schema", ErrorKind::Open);
    if (!t.commit()) return s.error("cannot commit its schema", ErrorKind::Open);
    return history;
}

std::optional<Error> SqliteHistory::add(const FlashRecord &record, bool queue) {
    Connection s(db_.get(), path_);
    const auto fields = toFields(record);
    std::string marks;
    for (std::size_t i = 0; i < fields.size(); ++i) marks += i ? ", ?" : "?";
    Transaction t(s);
    if (!t.began()) return s.error("cannot write a record", ErrorKind::Write);
    auto insert = s.prepare("INSERT INTO flashes (" + columnList() + ") VALUES (" + marks + ")");
    if (!insert) return s.error("cannot write a record", ErrorKind::Write);
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (!bindText(insert.get(), static_cast<int>(i + 1), fields[i]))
            return s.error("cannot write a record", ErrorKind::Write);
    if (sqlite3_step(insert.get()) != SQLITE_DONE) return s.error("cannot write a record", ErrorKind::Write);
    if (queue) {
        auto q = s.prepare("INSERT INTO outbox (id) VALUES (?)");
        if (!q || !bindText(q.get(), 1, record.id) || sqlite3_step(q.get()) != SQLITE_DONE)
            return s.error("cannot queue a record for the server", ErrorKind::Write);
    }
    if (!t.commit()) return s.error("cannot commit a record", ErrorKind::Write);
    return std::nullopt;
}

std::variant<std::vector<FlashRecord>, Error> SqliteHistory::select(const Filter &filter) {
    Connection s(db_.get(), path_);
    std::string sql = "SELECT " + selectList(s) + " FROM flashes WHERE 1";
    std::vector<std::string> values;
    if (!filter.serials.empty()) {
        sql += " AND serial IN (";
        for (std::size_t i = 0; i < filter.serials.size(); ++i) sql += i ? ", ?" : "?";
        sql += ")";
        values = filter.serials;
    }
    if (filter.station) {
        sql += " AND station = ?";
        values.push_back(*filter.station);
    }
    if (filter.since) {
        sql += " AND started_at >= ?";
        values.push_back(*filter.since);
    }
    if (filter.failedOnly) sql += " AND status != 0";
    sql += " ORDER BY started_at DESC, id";
    auto q = s.prepare(sql);
    if (!q) return s.error("cannot read the records", ErrorKind::Read);
    for (std::size_t i = 0; i < values.size(); ++i) bindText(q.get(), static_cast<int>(i + 1), values[i]);
    auto out = rows(q.get(), s);
    if (auto *e = std::get_if<Error>(&out)) e->subject = path_;
    return out;
}

std::variant<std::vector<FlashRecord>, Error> SqliteHistory::queued(int limit) {
    Connection s(db_.get(), path_);
    auto q = s.prepare("SELECT " + selectList(s, "f.") +
                       " FROM flashes f JOIN outbox o ON o.id = f.id ORDER BY f.started_at, f.id LIMIT ?");
    if (!q || sqlite3_bind_int(q.get(), 1, limit) != SQLITE_OK)
        return s.error("cannot read the queue", ErrorKind::Read);
    auto out = rows(q.get(), s);
    if (auto *e = std::get_if<Error>(&out)) e->subject = path_;
    return out;
}

std::variant<std::int64_t, Error> SqliteHistory::queuedCount() {
    Connection s(db_.get(), path_);
    if (auto n = s.number("SELECT count(*) FROM outbox")) return *n;
    return s.error("cannot read the queue", ErrorKind::Read);
}

std::optional<Error> SqliteHistory::unqueue(const std::vector<std::string> &ids) {
    Connection s(db_.get(), path_);
    // Not synced on its own: the next record's commit syncs the log with it.
    // An unqueue a power cut takes back only sends those records again,
    // which the server passes over.
    if (!s.exec("PRAGMA synchronous=NORMAL")) return s.error("cannot empty the queue", ErrorKind::Write);
    const auto e = unqueueAll(ids);
    if (!s.exec("PRAGMA synchronous=FULL") && !e) return s.error("cannot ask for full sync again", ErrorKind::Write);
    return e;
}

std::optional<Error> SqliteHistory::unqueueAll(const std::vector<std::string> &ids) {
    Connection s(db_.get(), path_);
    Transaction t(s);
    if (!t.began()) return s.error("cannot empty the queue", ErrorKind::Write);
    auto del = s.prepare("DELETE FROM outbox WHERE id = ?");
    if (!del) return s.error("cannot empty the queue", ErrorKind::Write);
    for (const auto &id : ids) {
        sqlite3_reset(del.get());
        if (!bindText(del.get(), 1, id) || sqlite3_step(del.get()) != SQLITE_DONE)
            return s.error("cannot empty the queue", ErrorKind::Write);
    }
    if (!t.commit()) return s.error("cannot empty the queue", ErrorKind::Write);
    return std::nullopt;
}

std::optional<Error> SqliteHistory::setAside(const std::string &id, const std::string &reason) {
    Connection s(db_.get(), path_);
    Transaction t(s);
    if (!t.began()) return s.error("cannot set a record aside", ErrorKind::Write);
    auto add = s.prepare("INSERT OR REPLACE INTO set_aside (id, set_aside_at, reason) VALUES (?, ?, ?)");
    if (!add || !bindText(add.get(), 1, id) ||
        !bindText(add.get(), 2, program::utcText(std::chrono::system_clock::now())) || !bindText(add.get(), 3, reason) ||
        sqlite3_step(add.get()) != SQLITE_DONE)
        return s.error("cannot set a record aside", ErrorKind::Write);
    auto del = s.prepare("DELETE FROM outbox WHERE id = ?");
    if (!del || !bindText(del.get(), 1, id) || sqlite3_step(del.get()) != SQLITE_DONE)
        return s.error("cannot set a record aside", ErrorKind::Write);
    if (!t.commit()) return s.error("cannot set a record aside", ErrorKind::Write);
    return std::nullopt;
}

std::variant<std::int64_t, Error> SqliteHistory::setAsideCount() {
    Connection s(db_.get(), path_);
    if (!s.number("SELECT count(*) FROM pragma_table_info('set_aside')").value_or(0)) return 0;  // the first schema
    if (auto n = s.number("SELECT count(*) FROM set_aside")) return *n;
    return s.error("cannot read the records set aside", ErrorKind::Read);
}

std::variant<std::vector<Unsent>, Error> SqliteHistory::unsent() {
    Connection s(db_.get(), path_);
    if (!s.number("SELECT count(*) FROM pragma_table_info('set_aside')").value_or(0)) {
        // A history of the first schema, read and never upgraded: its queue alone.
        auto queue = queued(std::numeric_limits<int>::max());
        if (auto *e = std::get_if<Error>(&queue)) return *e;
        std::vector<Unsent> out;
        for (auto &r : std::get<std::vector<FlashRecord>>(queue)) out.push_back({std::move(r), std::nullopt});
        return out;
    }
    auto q = s.prepare("SELECT " + selectList(s, "f.") +
                       " FROM flashes f LEFT JOIN set_aside a ON a.id = f.id"
                       " WHERE a.id IS NOT NULL OR f.id IN (SELECT id FROM outbox)"
                       " ORDER BY a.id IS NOT NULL, f.started_at, f.id");
    if (!q) return s.error("cannot read the unsent records", ErrorKind::Read);
    auto found = rows(q.get(), s);
    if (auto *e = std::get_if<Error>(&found)) {
        e->subject = path_;
        return *e;
    }
    // rows() has stepped through the statement: the reasons again, by id.
    std::vector<Unsent> out;
    auto why = s.prepare("SELECT reason FROM set_aside WHERE id = ?");
    for (auto &r : std::get<std::vector<FlashRecord>>(found)) {
        Unsent u{std::move(r), std::nullopt};
        sqlite3_reset(why.get());
        if (why && bindText(why.get(), 1, u.record.id) && sqlite3_step(why.get()) == SQLITE_ROW)
            u.setAside = reinterpret_cast<const char *>(sqlite3_column_text(why.get(), 0));
        out.push_back(std::move(u));
    }
    return out;
}

}  // namespace records
