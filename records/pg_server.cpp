#include "records/pg_server.h"

#include <libpq-fe.h>

#include <cstdlib>
#include <stdexcept>

#include "records/schema.h"
#include "records/where.h"

namespace records {
namespace {

struct Clear {
    void operator()(PGresult *r) const { PQclear(r); }
};
using Result = std::unique_ptr<PGresult, Clear>;

// The insert, prepared once per connection.
constexpr const char *kInsert = "corvane_insert";

// An advisory lock's key ("Corv"): stations creating the schema at once wait for each other.
constexpr const char *kSchemaLock = "SELECT pg_advisory_xact_lock(1131377270)";

// libpq's message on one line.
std::string message(PGconn *c) {
    std::string m = PQerrorMessage(c);
    while (!m.empty() && (m.back() == '\n' || m.back() == ' ')) m.pop_back();
    for (auto &ch : m)
        if (ch == '\n') ch = ' ';
    return m.empty() ? "no reason given" : m;
}

Error failure(PGconn *c, const std::string &shown, const std::string &step, ErrorKind kind) {
    return {shown, step, message(c), PQstatus(c) == CONNECTION_OK ? kind : ErrorKind::Unreachable};
}

bool ok(const Result &r) {
    const auto s = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    return s == PGRES_COMMAND_OK || s == PGRES_TUPLES_OK;
}

Result run(PGconn *c, const std::string &sql, const std::vector<std::optional<std::string>> &params = {}) {
    std::vector<const char *> values;
    for (const auto &p : params) values.push_back(p ? p->c_str() : nullptr);
    if (params.empty()) return Result(PQexec(c, sql.c_str()));
    return Result(
        PQexecParams(c, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr, 0));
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

// The schema's version as a reader finds it, one round trip: nothing when
// the table is not there (yet).
std::optional<long> currentVersion(PGconn *c) {
    Result v = run(c, "SELECT coalesce(max(version), 0) FROM corvane_schema");
    if (!ok(v)) return std::nullopt;
    return std::strtol(PQgetvalue(v.get(), 0, 0), nullptr, 10);
}

Error newerSchema(const std::string &shown, long version) {
    return {shown, "refused",
            "its schema is version " + std::to_string(version) + ", newer than this corvane knows (" +
                std::to_string(kServerSchema) + "): use a newer corvane; nothing was written",
            ErrorKind::NewerSchema};
}

std::optional<Error> ensureSchema(PGconn *c, const std::string &shown) {
    // A server whose schema is current (every connect but the line's first)
    // needs neither the lock nor a transaction.
    if (const auto v = currentVersion(c); v && *v >= kServerSchema)
        return *v > kServerSchema ? std::optional(newerSchema(shown, *v)) : std::nullopt;
    if (!ok(run(c, "BEGIN")) || !ok(run(c, kSchemaLock)))
        return failure(c, shown, "cannot lock the schema", ErrorKind::Write);
    const auto abandon = [&](Error e) {
        run(c, "ROLLBACK");
        return e;
    };
    Result exists = run(c, "SELECT to_regclass('corvane_schema') IS NOT NULL");
    if (!ok(exists)) return abandon(failure(c, shown, "cannot read the schema's version", ErrorKind::Read));
    long version = 0;
    if (std::string(PQgetvalue(exists.get(), 0, 0)) == "t") {
        const auto v = currentVersion(c);
        if (!v) return abandon(failure(c, shown, "cannot read the schema's version", ErrorKind::Read));
        version = *v;
    } else if (!ok(run(c, "CREATE TABLE corvane_schema (version INTEGER NOT NULL)"))) {
        return abandon(failure(c, shown, "cannot create the schema", ErrorKind::Write));
    }
    if (version > kServerSchema) return abandon(newerSchema(shown, version));
    for (long v = version; v < kServerSchema; ++v)
        if (!ok(run(c, serverUpgrades()[static_cast<std::size_t>(v)])))
            return abandon(
                failure(c, shown, "cannot upgrade the schema to version " + std::to_string(v + 1), ErrorKind::Write));
    if (version < kServerSchema &&
        (!ok(run(c, "DELETE FROM corvane_schema")) ||
         !ok(run(c, "INSERT INTO corvane_schema (version) VALUES ($1)", {std::to_string(kServerSchema)}))))
        return abandon(failure(c, shown, "cannot stamp the schema", ErrorKind::Write));
    if (!ok(run(c, "COMMIT"))) return failure(c, shown, "cannot commit the schema", ErrorKind::Write);
    return std::nullopt;
}

}  // namespace

void ServerLink::Finish::operator()(pg_conn *c) const { PQfinish(c); }

ServerLink::~ServerLink() = default;

std::variant<ServerLink, Error> ServerLink::connect(const std::string &url) {
    const std::string shown = withoutPassword(url);
    std::vector<const char *> keys, values;
    if (!std::getenv("PGCONNECT_TIMEOUT")) {  // the URL's own connect_timeout, later, wins
        keys.push_back("connect_timeout");
        values.push_back("10");
    }
    keys.insert(keys.end(), {"dbname", "fallback_application_name", nullptr});
    values.insert(values.end(), {url.c_str(), "corvane", nullptr});
    ServerLink link(shown, PQconnectdbParams(keys.data(), values.data(), 1));
    PGconn *c = link.conn_.get();
    if (!c) return Error{shown, "cannot connect", "out of memory", ErrorKind::Unreachable};
    if (PQstatus(c) != CONNECTION_OK) return Error{shown, "cannot connect", message(c), ErrorKind::Unreachable};
    // The server's notices ("relation exists") are no news for the user.
    PQsetNoticeProcessor(
        c, [](void *, const char *) {}, nullptr);
    if (auto e = ensureSchema(c, shown)) return *e;
    return link;
}

// The records go in one pipeline: the insert prepared once per connection,
// one execution per record, then a sync, so that a batch costs one round
// trip and the server's one commit (the statements up to the sync are one
// implicit transaction: a failure rolls back the batch).
std::optional<Error> ServerLink::send(const std::vector<FlashRecord> &records) {
    PGconn *c = conn_.get();
    if (!PQenterPipelineMode(c)) return failure(c, shown_, "cannot send records", ErrorKind::Write);
    bool queued = prepared_ || PQsendPrepare(c, kInsert, insertSql().c_str(), 0, nullptr);
    for (std::size_t i = 0; queued && i < records.size(); ++i) {
        const Fields fields = toFields(records[i]);
        std::vector<const char *> values;
        for (const auto &f : fields) values.push_back(f ? f->c_str() : nullptr);
        queued = PQsendQueryPrepared(c, kInsert, static_cast<int>(values.size()), values.data(), nullptr, nullptr, 0);
    }
    std::optional<Error> error;
    const bool sent = queued && PQpipelineSync(c);
    if (!sent) error = failure(c, shown_, "cannot send records", ErrorKind::Write);
    // Every result up to the sync's, the first failure kept; a connection
    // lost on the way ends the reading.
    for (bool synced = !sent; !synced;) {
        Result r(PQgetResult(c));
        if (!r) {
            if (PQstatus(c) != CONNECTION_OK) break;
            continue;
        }
        const auto status = PQresultStatus(r.get());
        if (status == PGRES_PIPELINE_SYNC) synced = true;
        else if (status == PGRES_FATAL_ERROR && !error)
            error = failure(c, shown_, "cannot send the records (" + std::to_string(records.size()) + ")",
                            ErrorKind::Write);
    }
    PQexitPipelineMode(c);
    if (!error) prepared_ = true;
    return error;
}

std::variant<std::vector<FlashRecord>, Error> ServerLink::select(const Filter &filter) {
    PGconn *c = conn_.get();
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
    Result r = run(c, sql, params);
    if (!ok(r)) return failure(c, shown_, "cannot read the records", ErrorKind::Read);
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
