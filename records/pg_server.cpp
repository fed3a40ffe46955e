#include "records/pg_server.h"

#include <libpq-fe.h>
#include <poll.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <thread>

#include "program/json.h"
#include "records/schema.h"
#include "records/where.h"

namespace records {
namespace {

using Clock = std::chrono::steady_clock;

struct Clear {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, Clear>;

// The insert, prepared once per connection.
constexpr const char *kInsert = "corvane_insert";

// An advisory lock's key ("Corv"): stations creating the schema at once wait for each other.
constexpr const char *kSchemaLock = "SELECT pg_advisory_xact_lock(1131377270)";

// The server ends a statement of ours that runs longer (a table locked by
// another session, say) before the tool's own bound on its answer.
constexpr const char *kStatementTimeout = "SET statement_timeout = '10s'";

// libpq's message on one line.
std::string oneLine(std::string m) {
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    for (auto &ch : m)
        if (ch == '\n') ch = ' ';
    return m.empty() ? "no reason given" : m;
}

bool ok(const Result &r) {
    const auto s = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

// A refusal for what a record holds, not for the server's state: a data
// exception (22) or an integrity constraint violated (23).
bool refusedForContent(const PGresult *r) {
    const char *state = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return state && (std::strncmp(state, "22", 2) == 0 || std::strncmp(state, "23", 2) == 0);
}

// The server's column as text in the form the records use.
std::string selected(const Column &c) {
    const std::string n = c.name;
    switch (c.kind) {
    case ColumnKind::Time: return "to_char(" + n + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
    case ColumnKind::Flag: return "CASE WHEN " + n + " THEN '1' ELSE '0' END";
    default: return n + "::text";
    }
}

std::string insertSql() {
    std::string names, marks;
    int i = 0;
    for (const auto &c : columns()) {
        names += (i ? ", " : "") + std::string(c.name);
        marks += (i ? ", $" : "$") + std::to_string(i + 1);
        ++i;
    }
    return "INSERT INTO corvane_flashes (" + names + ") VALUES (" + marks + ") ON CONFLICT (id) DO NOTHING";
}

Error newerSchema(const std::string &shown, long version) {
    return {shown, "refused",
            "its schema is version " + std::to_string(version) + ", newer than this corvane knows (" +
                std::to_string(kServerSchema) + "): use a newer corvane; nothing was written",
            ErrorKind::NewerSchema};
}

std::string secondsText(std::chrono::milliseconds ms) {
    return std::to_string(ms.count() / 1000) + "." + std::to_string(ms.count() % 1000 / 100) + " s";
}

}  // namespace

// The connection and the bounds on every wait on it.
struct ServerLink::Wire {
    Wire(PGconn *conn, Bounds b, std::string s) : c(conn), bounds(b), shown(std::move(s)) {}
    ~Wire() {
        if (c) PQfinish(c);
    }

    PGconn *c;
    Bounds bounds;
    std::string shown;
    std::optional<Clock::time_point> closeBy;  // the caller stopped: every wait ends by then
    bool lost = false;                         // gone, or a wait ran out: the link is dropped
    std::string why;                           // why it was lost

    // Each wait for the server's answer ends after bounds.answer of silence:
    // a long answer that keeps coming is no stall.
    Clock::time_point answerBy() const { return Clock::now() + bounds.answer; }

    // The statement under way, if any, cancelled; the link given up. PQcancel
    // blocks on a connection of its own, so it runs on a thread of its own,
    // which holds nothing of this link.
    void giveUp(std::string reason) {
        if (PQstatus(c) == CONNECTION_OK)
            if (PGcancel *cancel = PQgetCancel(c))
                std::thread([cancel] {
                    char ignored[256];
                    PQcancel(cancel, ignored, sizeof ignored);
                    PQfreeCancel(cancel);
                }).detach();
        lost = true;
        why = std::move(reason);
    }

    // Until the socket is ready for `events`: false past the deadline (or
    // the closing bound, once stopped), the link then given up.
    bool await(short events, Clock::time_point deadline) {
        for (;;) {
            const auto until = closeBy ? std::min(deadline, *closeBy) : deadline;
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
            if (left <= 0) {
                giveUp(closeBy ? "given up as the tool stops (the server had not answered); records stay queued"
                               : "no answer within " + secondsText(bounds.answer) + "; given up");
                return false;
            }
            pollfd fds[2] = {{PQsocket(c), events, 0}, {bounds.stopFd, POLLIN, 0}};
            if (fds[0].fd < 0) {
                giveUp(oneLine(PQerrorMessage(c)));
                return false;
            }
            const nfds_t n = closeBy || bounds.stopFd < 0 ? 1 : 2;
            if (::poll(fds, n, static_cast<int>(std::min<long long>(left, 60000))) < 0) {
                if (errno == EINTR) continue;
                giveUp(std::string("cannot wait for the server: ") + std::strerror(errno));
                return false;
            }
            if (n == 2 && fds[1].revents) closeBy = Clock::now() + bounds.closing;
            if (fds[0].revents) return true;
        }
    }

    // Sends what libpq holds back.
    bool flush() {
        for (;;) {
            const int f = PQflush(c);
            if (f == 0) return true;
            if (f < 0) {
                giveUp(oneLine(PQerrorMessage(c)));
                return false;
            }
            if (!await(POLLIN | POLLOUT, answerBy())) return false;
            if (!PQconsumeInput(c)) {
                giveUp(oneLine(PQerrorMessage(c)));
                return false;
            }
        }
    }

    // The next result: a null one between queries and at the end; nothing
    // when the link is lost on the way.
    std::optional<Result> next() {
        while (PQisBusy(c)) {
            if (!await(POLLIN, answerBy())) return std::nullopt;
            if (!PQconsumeInput(c)) {
                giveUp(oneLine(PQerrorMessage(c)));
                return std::nullopt;
            }
        }
        return Result(PQgetResult(c));
    }

    // One statement (several, without parameters), to its last result or
    // its first failure.
    Result run(const std::string &sql, const std::vector<std::optional<std::string>> &params = {}) {
        if (lost) return nullptr;
        std::vector<const char *> values;
        for (const auto &p : params) values.push_back(p ? p->c_str() : nullptr);
        const bool sent = params.empty() ? PQsendQuery(c, sql.c_str())
                                         : PQsendQueryParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr,
                                                             values.data(), nullptr, nullptr, 0);
        if (!sent || !flush()) {
            if (!lost) giveUp(oneLine(PQerrorMessage(c)));
            return nullptr;
        }
        Result kept;
        for (;;) {
            auto r = next();
            if (!r) return nullptr;
            if (!*r) return kept;
            if (!kept || ok(kept)) kept = std::move(*r);
        }
    }

    // Why the last statement failed: its result's message, else the link's.
    Error error(const std::string &step, ErrorKind kind, const PGresult *r = nullptr) const {
        if (lost) return {shown, step, why, ErrorKind::Unreachable};
        if (PQstatus(c) != CONNECTION_OK) return {shown, step, oneLine(PQerrorMessage(c)), ErrorKind::Unreachable};
        const std::string said = r ? PQresultErrorMessage(r) : "";
        return {shown, step, oneLine(said.empty() ? PQerrorMessage(c) : said), kind};
    }
};

namespace {

// The schema's version as a reader finds it, one round trip: nothing when
// the table is not there (yet).
std::optional<long> currentVersion(ServerLink::Wire &w) {
    Result v = w.run("SELECT coalesce(max(version), 0) FROM corvane_schema");
    if (!ok(v)) return std::nullopt;
    return std::strtol(PQgetvalue(v.get(), 0, 0), nullptr, 10);
}

std::optional<Error> ensureSchema(ServerLink::Wire &w) {
    const std::string &shown = w.shown;
    // A server whose schema is current (every connect but the line's first)
    // needs neither the lock nor a transaction.
    if (const auto v = currentVersion(w); v && *v >= kServerSchema)
        return *v > kServerSchema ? std::optional(newerSchema(shown, *v)) : std::nullopt;
    if (w.lost) return w.error("cannot read the schema's version", ErrorKind::Read);
    if (!ok(w.run("BEGIN")) || !ok(w.run(kSchemaLock))) return w.error("cannot lock the schema", ErrorKind::Write);
    const auto abandon = [&](Error e) {
        w.run("ROLLBACK");
        return e;
    };
    Result exists = w.run("SELECT to_regclass('corvane_schema') IS NOT NULL");
    if (!ok(exists)) return abandon(w.error("cannot read the schema's version", ErrorKind::Read, exists.get()));
    long version = 0;
    if (std::string(PQgetvalue(exists.get(), 0, 0)) == "t") {
        const auto v = currentVersion(w);
        if (!v) return abandon(w.error("cannot read the schema's version", ErrorKind::Read));
        version = *v;
    } else if (Result made = w.run("CREATE TABLE corvane_schema (version INTEGER NOT NULL)"); !ok(made)) {
        return abandon(w.error("cannot create the schema", ErrorKind::Write, made.get()));
    }
    if (version > kServerSchema) return abandon(newerSchema(shown, version));
    for (long v = version; v < kServerSchema; ++v)
        if (Result step = w.run(serverUpgrades()[static_cast<std::size_t>(v)]); !ok(step))
            return abandon(w.error("cannot upgrade the schema to version " + std::to_string(v + 1), ErrorKind::Write,
                                   step.get()));
    if (version < kServerSchema &&
        (!ok(w.run("DELETE FROM corvane_schema")) ||
         !ok(w.run("INSERT INTO corvane_schema (version) VALUES ($1)", {std::to_string(kServerSchema)}))))
        return abandon(w.error("cannot stamp the schema", ErrorKind::Write));
    if (!ok(w.run("COMMIT"))) return w.error("cannot commit the schema", ErrorKind::Write);
    return std::nullopt;
}

}  // namespace

ServerLink::ServerLink(std::string shown, std::unique_ptr<Wire> wire)
    : shown_(std::move(shown)), wire_(std::move(wire)) {}
ServerLink::ServerLink(ServerLink &&) noexcept = default;
ServerLink &ServerLink::operator=(ServerLink &&) noexcept = default;
ServerLink::~ServerLink() = default;

bool ServerLink::usable() const { return wire_ && !wire_->lost && PQstatus(wire_->c) == CONNECTION_OK; }

std::variant<ServerLink, Error> ServerLink::connect(const std::string &url, Bounds bounds) {
    auto parsed = serverShown(url);
    if (auto *e = std::get_if<Error>(&parsed)) return *e;
    const std::string shown = std::get<std::string>(parsed);
    // Before the URL: its own values, if any, win. A link gone quiet is
    // noticed within some 20 s (keepalives), data left unacknowledged
    // within 15 s (tcp_user_timeout).
    std::vector<const char *> keys = {"keepalives",       "keepalives_idle", "keepalives_interval",
                                      "keepalives_count", "tcp_user_timeout"};
    std::vector<const char *> values = {"1", "10", "5", "2", "15000"};
    if (!std::getenv("PGCONNECT_TIMEOUT")) {
        keys.push_back("connect_timeout");
        values.push_back("10");
    }
    keys.insert(keys.end(), {"dbname", "fallback_application_name", nullptr});
    values.insert(values.end(), {url.c_str(), "corvane", nullptr});
    PGconn *c = PQconnectStartParams(keys.data(), values.data(), 1);
    if (!c) return Error{shown, "cannot connect", "out of memory", ErrorKind::Unreachable};
    auto wire = std::make_unique<Wire>(c, bounds, shown);
    const auto deadline = Clock::now() + bounds.connect;
    for (auto polled = PGRES_POLLING_WRITING; polled != PGRES_POLLING_OK;) {
        if (PQstatus(c) == CONNECTION_BAD || polled == PGRES_POLLING_FAILED)
            return Error{shown, "cannot connect", oneLine(PQerrorMessage(c)), ErrorKind::Unreachable};
        if (!wire->await(polled == PGRES_POLLING_READING ? POLLIN : POLLOUT, deadline))
            return Error{shown, "cannot connect", wire->why, ErrorKind::Unreachable};
        polled = PQconnectPoll(c);
    }
    if (PQsetnonblocking(c, 1) != 0)
        return Error{shown, "cannot connect", oneLine(PQerrorMessage(c)), ErrorKind::Unreachable};
    // The server's notices ("relation exists") are no news for the user.
    PQsetNoticeProcessor(
        c, [](void *, const char *) {}, nullptr);
    if (Result set = wire->run(kStatementTimeout); !ok(set))
        return wire->error("cannot set the statements' time bound", ErrorKind::Write, set.get());
    if (auto e = ensureSchema(*wire)) return *e;
    return ServerLink(shown, std::move(wire));
}

// The records go in one pipeline: the insert prepared once per connection,
// one execution per record, then a sync, so that a batch costs one round
// trip and the server's one commit (the statements up to the sync are one
// implicit transaction: a failure rolls back the batch). Text goes as
// valid UTF-8 (the server's encoding may demand it); the bytes of a name
// that is not are kept beside it, in its _hex column.
std::optional<Error> ServerLink::send(const std::vector<FlashRecord> &records) {
    if (!usable()) return Error{shown_, "cannot send records", "the link was lost", ErrorKind::Unreachable};
    Wire &w = *wire_;
    PGconn *c = w.c;
    const auto &cols = columns();
    if (!PQenterPipelineMode(c)) return w.error("cannot send records", ErrorKind::Write);
    const bool preparing = !prepared_;
    bool queued = prepared_ || PQsendPrepare(c, kInsert, insertSql().c_str(), 0, nullptr);
    for (std::size_t i = 0; queued && i < records.size(); ++i) {
        Fields fields = toFields(records[i]);
        for (std::size_t k = 0; k < fields.size(); ++k)
            if (fields[k] && cols[k].kind == ColumnKind::Text) fields[k] = program::json::validUtf8(*fields[k]);
        std::vector<const char *> values;
        for (const auto &f : fields) values.push_back(f ? f->c_str() : nullptr);
        queued = PQsendQueryPrepared(c, kInsert, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    }
    if (!queued || !PQpipelineSync(c) || !w.flush()) {
        if (!w.lost) w.giveUp(oneLine(PQerrorMessage(c)));
        return w.error("cannot send records", ErrorKind::Write);
    }
    // Every result up to the sync's, the first failure kept.
    std::optional<Error> error;
    bool first = true;
    for (bool synced = false; !synced;) {
        auto r = w.next();
        if (!r) return w.error("cannot send the records (" + std::to_string(records.size()) + ")", ErrorKind::Write);
        if (!*r) continue;
        const auto status = PQresultStatus(r->get());
        if (preparing && first && status == PGRES_COMMAND_OK) prepared_ = true;  // kept even if the batch is not
        first = false;
        if (status == PGRES_PIPELINE_SYNC) synced = true;
        else if (status == PGRES_FATAL_ERROR && !error)
            error = w.error("cannot send the records (" + std::to_string(records.size()) + ")",
                            refusedForContent(r->get()) ? ErrorKind::Refused : ErrorKind::Write, r->get());
    }
    PQexitPipelineMode(c);
    return error;
}

std::variant<std::vector<FlashRecord>, Error> ServerLink::select(const Filter &filter) {
    if (!usable()) return Error{shown_, "cannot read the records", "the link was lost", ErrorKind::Unreachable};
    std::string list;
    for (const auto &col : columns()) list += (list.empty() ? "" : ", ") + selected(col);
    std::string sql = "SELECT " + list + " FROM corvane_flashes WHERE true";
    std::vector<std::optional<std::string>> params;
    const auto mark = [&](const std::string &value) {
        params.push_back(value);
        return "$" + std::to_string(params.size());
    };
    if (!filter.serials.empty()) {
        sql += " AND serial IN (";
        for (std::size_t i = 0; i < filter.serials.size(); ++i) sql += (i ? ", " : "") + mark(filter.serials[i]);
        sql += ")";
    }
    if (filter.station) sql += " AND station = " + mark(*filter.station);
    if (filter.since) sql += " AND started_at >= " + mark(*filter.since) + "::timestamptz";
    if (filter.failedOnly) sql += " AND status <> 0";
    sql += " ORDER BY started_at DESC, id";
    Result r = wire_->run(sql, params);
    if (!ok(r)) return wire_->error("cannot read the records", ErrorKind::Read, r.get());
    std::vector<FlashRecord> out;
    const int n = PQntuples(r.get()), width = PQnfields(r.get());
    for (int row = 0; row < n; ++row) {
        Fields f(static_cast<std::size_t>(width));
        for (int i = 0; i < width; ++i)
            if (!PQgetisnull(r.get(), row, i)) f[static_cast<std::size_t>(i)] = PQgetvalue(r.get(), row, i);
        try {
            out.push_back(fromFields(f));
        } catch (const std::exception &) {
            return Error{shown_, "cannot read the records", "a number column holds no number", ErrorKind::Read};
        }
    }
    return out;
}

}  // namespace records
