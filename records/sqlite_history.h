#pragma once
// The owner of one SQLite history file (SQLite's C library): opened in WAL
// mode with full sync, so that a record add() returned from survives a crash
// or a power cut; its schema created and upgraded here, its version in
// PRAGMA user_version and corvane's mark in PRAGMA application_id. Its log
// is folded into the file and emptied when a writer closes it (and kept
// under a bound meanwhile), so that the file alone, copied after a tool
// ends, holds every record; a reader opens it read-only, so a user who may
// read the history but not write it reads it all the same. A file
// written by a newer corvane, or one that is not a corvane history, is
// refused before anything is written to it. SQL with bound parameters only.
// One owner per thread; several processes may write one file at once
// (each waits up to 10 s for the others' transactions).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/error.h"
#include "records/filter.h"
#include "records/flash_record.h"

struct sqlite3;

namespace records {

constexpr int kSqliteSchema = 3;  // the schema this program writes and reads

// A record the server will not take for what it holds, kept here with the
// server's reason instead of in the queue.
struct Unsent {
    FlashRecord record;
    std::optional<std::string> setAside;  // the server's reason; none while queued
};

class SqliteHistory {
public:
    enum class Mode {
        Write,  // creates the file (not its folder) and its schema, or upgrades it
        Read,   // the file must exist; nothing is changed in it
    };
    // Opens path, or says why not (ErrorKind::Open, NewerSchema, NotOurs).
    static std::variant<SqliteHistory, Error> open(const std::string &path, Mode mode);

    SqliteHistory(SqliteHistory &&) noexcept = default;
    SqliteHistory &operator=(SqliteHistory &&) noexcept = default;
    ~SqliteHistory();

    // Commits the record, and with `queue` its place in the queue for the
    // server, in one transaction; returns only once it is on disk.
    std::optional<Error> add(const FlashRecord &record, bool queue);
    // The records the filter asks for, newest first.
    std::variant<std::vector<FlashRecord>, Error> select(const Filter &filter);
    // The oldest `limit` records still queued for the server, oldest first.
    std::variant<std::vector<FlashRecord>, Error> queued(int limit);
    std::variant<std::int64_t, Error> queuedCount();
    // Takes these ids out of the queue (the server has them), in one
    // transaction, which the next add() syncs to disk with its own.
    std::optional<Error> unqueue(const std::vector<std::string> &ids);
    // Takes the record out of the queue and sets it aside, with the reason
    // the server gave, in one transaction.
    std::optional<Error> setAside(const std::string &id, const std::string &reason);
    std::variant<std::int64_t, Error> setAsideCount();
    // The records the server does not hold: queued, then set aside, oldest first.
    std::variant<std::vector<Unsent>, Error> unsent();

    const std::string &path() const { return path_; }

private:
    struct Close {
        void operator()(sqlite3 *db) const;
    };
    SqliteHistory(std::string path, sqlite3 *db) : path_(std::move(path)), db_(db) {}
    std::optional<Error> unqueueAll(const std::vector<std::string> &ids);

    std::string path_;
    std::unique_ptr<sqlite3, Close> db_;
    bool writer_ = false;  // opened to write: its close folds the log into the file
};

}  // namespace records
