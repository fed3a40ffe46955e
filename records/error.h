#pragma once
// Why a record store could not do what it was asked: the database it is
// about (a server's URL without its password), the step, the system's or
// the server's reason, and the kind as a number for a program.
#include <string>

namespace records {

enum class ErrorKind {
    None = 0,
    Open = 1,         // cannot open or create the database
    NewerSchema = 2,  // written by a newer corvane: refused, never written
    NotOurs = 3,      // a database that is not a corvane history
    Write = 4,        // a record could not be committed
    Read = 5,         // the records could not be read
    Unreachable = 6,  // the server does not answer (records stay queued)
    BadPlace = 7,     // --record names no place a record can go (or a URL libpq refuses)
    Refused = 8,      // the server refused a record for what it holds (set aside, never sent again)
};

struct Error {
    std::string subject;  // the database: its path, or its URL without a password
    std::string step;     // "cannot open", "cannot write a record"...
    std::string reason;
    ErrorKind kind = ErrorKind::None;

    std::string text() const { return subject + ": " + step + ": " + reason; }
};

}  // namespace records
