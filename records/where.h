#pragma once
// Where records go: an SQLite file, or a PostgreSQL server named by a
// postgresql:// URL (each record then committed to the local history first,
// queued there until the server has it). A URL is read by libpq's own
// parser, never by hand: one it cannot read, or that names a parameter or a
// value it does not know, is refused before anything is sent. Credentials
// come only the ways libpq reads them (~/.pgpass or PGPASSFILE, a service
// file, PGPASSWORD): a URL that carries a password in any form libpq takes
// is refused, and a URL is only ever shown as rebuilt from its parsed form,
// without one.
#include <optional>
#include <string>
#include <variant>

#include "records/error.h"

namespace records {

struct Place {
    std::string local;                  // the SQLite file every record is committed to first
    std::optional<std::string> server;  // a postgresql:// URL as given (libpq reads it; never shown)
    std::string shown;                  // the server's URL as messages name it (rebuilt, no password)
};

// $XDG_STATE_HOME/corvane/history.sqlite, else ~/.local/state/corvane/...;
// nothing when neither variable names an absolute folder.
std::optional<std::string> defaultHistory();

bool isServerUrl(const std::string &where);

// A server's URL as libpq reads it: the URL rebuilt from the parts libpq
// found in it (never a password), or why it cannot be used (ErrorKind::
// BadPlace: libpq's reason, or the password it holds).
std::variant<std::string, Error> serverShown(const std::string &url);

// What --record WHERE names ("" for the default history): a path, or a URL
// whose records are queued in the default history. Refuses an empty place, a
// URL libpq refuses or that holds a password (it would sit in the process's
// arguments for anyone to read) and, for a URL, a user with no default
// history.
std::variant<Place, Error> placeFor(const std::string &where);

}  // namespace records
