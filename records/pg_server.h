#pragma once
// The owner of one connection to a PostgreSQL server (libpq), where the
// stations of a line share their records. The server's schema is created
// and upgraded here under an advisory lock (two stations starting at once
// create it once), its version in the table corvane_schema; a server of a
// newer schema is refused and never written. A record the server already
// holds (by its id) is passed over, so a record sent twice is kept once.
// Credentials only as libpq finds them itself (never in the URL given here);
// errors name the URL without any password. Each call blocks at most for
// libpq's connect_timeout (10 s unless PGCONNECT_TIMEOUT or the URL says)
// plus the server's answer.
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

constexpr int kServerSchema = 1;

class ServerLink {
public:
    // Connects and creates or upgrades the schema (ErrorKind::Unreachable,
    // NewerSchema, Write).
    static std::variant<ServerLink, Error> connect(const std::string &url);

    ServerLink(ServerLink &&) noexcept = default;
    ServerLink &operator=(ServerLink &&) noexcept = default;
    ~ServerLink();

    // Sends the records in one transaction and one round trip; those the
    // server holds already are passed over. Nothing when the server has
    // committed them all.
    std::optional<Error> send(const std::vector<FlashRecord> &records);
    // The records the filter asks for, newest first.
    std::variant<std::vector<FlashRecord>, Error> select(const Filter &filter);

    const std::string &shown() const { return shown_; }

private:
    struct Finish {
        void operator()(pg_conn *c) const;
    };
    ServerLink(std::string shown, pg_conn *c) : shown_(std::move(shown)), conn_(c) {}

    std::string shown_;  // the URL without a password
    std::unique_ptr<pg_conn, Finish> conn_;
    bool prepared_ = false;  // the insert is prepared on this connection
};

}  // namespace records
