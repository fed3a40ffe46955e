#pragma once
// What a flash calls to record each controller: open() once, then write()
// each record before the controller is reported done. A record is first
// committed to an SQLite file (WAL, full sync); where --record names a
// PostgreSQL server, it is also queued in that file, and a pusher of the
// recorder's own (a thread, with its own connection to the file) sends the
// queue on: woken by each record written, it sends while the server
// answers, tries again with the next record or every 30 s while it does
// not, and whatever is left goes with the next run or `corvane-cli records
// --push`. Nothing the server does reaches write(): the caller's loop never
// waits on the server. A record the server refuses for what it holds is
// retried alone, then set aside with the server's reason, said once; the
// others go on. The server ignores an id it already holds, so a record
// reaches it exactly once whatever fails in between. Whether a failure
// stops the caller is the caller's policy; the recorder only says what
// failed.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "records/error.h"
#include "records/pg_server.h"
#include "records/sqlite_history.h"
#include "records/where.h"

namespace records {

// Said to the user: the server unreachable (once per outage), the queued
// records sent once it answers again, a record set aside. Called from the
// pusher's thread.
using Say = std::function<void(const std::string &)>;

struct PushOutcome {
    std::int64_t sent = 0;
    std::int64_t setAside = 0;   // refused by the server for what they hold (all there are)
    std::int64_t left = 0;       // still queued
    std::optional<Error> error;  // why some are left
};

class Recorder {
public:
    // where: "" for the default history, a path, or a postgresql:// URL.
    // Creates the default history's folder (0700) when missing; a path's
    // folder must exist. Nothing is sent yet: wake() or push() sends what
    // earlier runs left queued. bounds: every wait on the server.
    static std::variant<Recorder, Error> open(const std::string &where, Say say = {}, Bounds bounds = {});

    Recorder(Recorder &&) noexcept;
    Recorder &operator=(Recorder &&) = delete;
    // Stops the pusher: what is queued goes if the server takes it within
    // bounds.closing; the rest stays queued. The history's log is folded in.
    ~Recorder();

    // Commits the record locally (an error names the file), then, with a
    // server, wakes the pusher and returns.
    std::optional<Error> write(const FlashRecord &record);
    // Wakes the pusher to send what is queued, and returns.
    void wake();
    // Sends what is queued, as far as the server takes it, and says how it
    // went (nothing to do without a server).
    PushOutcome push();

    // The place as a message names it: PATH, or URL (queued in PATH).
    std::string shown() const;

    struct Pusher;  // recorder.cpp's own

private:
    Recorder(Place place, SqliteHistory local, std::unique_ptr<Pusher> pusher);

    Place place_;
    SqliteHistory local_;
    std::unique_ptr<Pusher> pusher_;  // none without a server
};

}  // namespace records
