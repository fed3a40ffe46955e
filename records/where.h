#pragma once
// Where records go: an SQLite file, or a PostgreSQL server named by a
// postgresql:// URL (each record then committed to the local history first,
// queued there until the server has it). Credentials come only the ways
// libpq reads them (~/.pgpass or PGPASSFILE, a service file, PG* variables):
// a URL that carries a password is refused, and a URL is only ever named
// with its password taken out.
#include <optional>
#include <string>
#include <variant>

#include "records/error.h"

namespace records {

struct Place {
    std::string local;                  // the SQLite file every record is committed to first
    std::optional<std::string> server;  // a postgresql:// URL, without a password
};

// $XDG_STATE_HOME/corvane/history.sqlite, else ~/.local/state/corvane/...;
// nothing when neither variable names an absolute folder.
std::optional<std::string> defaultHistory();

bool isServerUrl(const std::string &where);

// The URL with any password (user:PASSWORD@, password=...) taken out.
std::string withoutPassword(const std::string &url);

// What --record WHERE names ("" for the default history): a path, or a URL
// whose records are queued in the default history. Refuses an empty place, a
// URL with a password in it (it would sit in the process's arguments for
// anyone to read) and, for a URL, a user with no default history.
std::variant<Place, Error> placeFor(const std::string &where);

}  // namespace records
