#pragma once
// The owner of one connection to a PostgreSQL server (libpq), where the
// stations of a line share their records. The server's schema is created
// and upgraded here under an advisory lock (two stations starting at once
// create it once), its version in the table corvane_schema; a server of a
// newer schema is refused and never written. A record the server already
// holds (by its id) is passed over, so a record sent twice is kept once.
// Credentials only as libpq finds them itself (never in the URL given here);
// errors name the URL as rebuilt without any password.
//
// Every wait on the server is bounded here, whatever it does (refuses,
// stalls mid-statement, accepts and never answers, drops the link): libpq
// runs non-blocking and each wait is a poll() with this link's own
// deadline; past it the statement is cancelled (PQcancel, on a thread of
// its own, as it blocks) and the link is dropped. TCP keepalives and
// tcp_user_timeout notice a link gone quiet; statement_timeout bounds the
// session's statements on the server's side too.
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "records/error.h"
#include "records/filter.h"
#include "records/flash_record.h"

struct pg_conn;

namespace records {

constexpr int kServerSchema = 3;

struct Bounds {
    std::chrono::milliseconds connect{10000};  // to connect and log in
    std::chrono::milliseconds answer{15000};   // for each answer of the server
    // Readable once the caller stops: from then on every wait ends within
    // `closing`, whatever was left of its bound.
    int stopFd = -1;
    std::chrono::milliseconds closing{3000};
};

class ServerLink {
public:
    // Connects and creates or upgrades the schema (ErrorKind::Unreachable,
    // BadPlace, NewerSchema, Write).
    static std::variant<ServerLink, Error> connect(const std::string &url, Bounds bounds = {});

    ServerLink(ServerLink &&) noexcept;
    ServerLink &operator=(ServerLink &&) noexcept;
    ~ServerLink();

    // Sends the records in one transaction and one round trip; those the
    // server holds already are passed over. Nothing when the server has
    // committed them all; ErrorKind::Refused when it refused one for its
    // content (a data or constraint error), and the batch with it.
    std::optional<Error> send(const std::vector<FlashRecord> &records);
    // The records the filter asks for, newest first.
    std::variant<std::vector<FlashRecord>, Error> select(const Filter &filter);

    // False once the link is lost or a wait ran out: connect again.
    bool usable() const;
    const std::string &shown() const { return shown_; }

    struct Wire;  // the connection and its bounds (pg_server.cpp's own)

private:
    ServerLink(std::string shown, std::unique_ptr<Wire> wire);

    std::string shown_;  // the URL rebuilt without a password
    std::unique_ptr<Wire> wire_;
    bool prepared_ = false;  // the insert is prepared on this connection
};

}  // namespace records
