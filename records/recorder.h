#pragma once
// What a flash calls to record each controller: open() once, then write()
// each record before the controller is reported done. A record is first
// committed to an SQLite file (WAL, full sync); where --record names a
// PostgreSQL server, it is also queued in that file and sent on: at once
// while the server answers, else as soon as it answers again (each write()
// tries it), or by the next run, or by `corvane-cli records --push`. The
// server ignores an id it already holds, so a record reaches it exactly
// once whatever fails in between. Whether a failure stops the caller is the
// caller's policy; the recorder only says what failed.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include "records/error.h"
#include "records/pg_server.h"
#include "records/sqlite_history.h"
#include "records/where.h"

namespace records {

// Said to the user: the server unreachable (once per outage), and the
// queued records sent once it answers again.
using Say = std::function<void(const std::string &)>;

struct PushOutcome {
    std::int64_t sent = 0;
    std::int64_t left = 0;       // still queued
    std::optional<Error> error;  // why some are left
};

class Recorder {
public:
    // where: "" for the default history, a path, or a postgresql:// URL.
    // Creates the default history's folder (0700) when missing; a path's
    // folder must exist. Nothing is sent yet: push() sends what earlier
    // runs left queued.
    static std::variant<Recorder, Error> open(const std::string &where, Say say = {});

    // Commits the record locally (an error names the file), then, with a
    // server, sends the queue; the server's absence is said, not returned.
    std::optional<Error> write(const FlashRecord &record);
    // Sends what is queued, as far as the server takes it (nothing to do
    // without a server); its absence is said once, as by write().
    PushOutcome push();

    // The place as a message names it: PATH, or URL (queued in PATH).
    std::string shown() const;

private:
    Recorder(Place place, SqliteHistory local, Say say)
        : place_(std::move(place)), local_(std::move(local)), say_(std::move(say)) {}

    Place place_;
    SqliteHistory local_;
    std::optional<ServerLink> server_;
    Say say_;
    bool outage_ = false;  // the server's absence has been said
    bool pushed_ = false;  // a push or a write has been made
};

}  // namespace records
