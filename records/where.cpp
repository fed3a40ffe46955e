/*
 * Decides where records go: a local history file, or a PostgreSQL server with a local file beside
 * it for the queue. placeFor() tells the two apart by the URL's scheme and hands a URL to
 * serverShown(), which has libpq parse it, checks the values and rebuilds a form fit for messages.
 * Nothing here connects or opens a file; whatever cannot be used comes back as an Error of kind
 * BadPlace.
 */
#include "records/where.h"

#include <libpq-fe.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace records {
namespace {

// An unset, empty or relative value counts as none, so the default history never depends on the
// folder the program was started in.
std::optional<std::string> absoluteVariable(const char *name) {
    const char *v = std::getenv(name);
    if (!v || v[0] != '/') return std::nullopt;
    return std::string(v);
}

struct FreeOptions {
    void operator()(PQconninfoOption *o) const { PQconninfoFree(o); }
};
using Options = std::unique_ptr<PQconninfoOption, FreeOptions>;

constexpr const char *kPasswordHelp =
    "the URL holds a password, which every user can read in the process's arguments: put it in ~/.pgpass (or the "
    "file PGPASSFILE names), a service file (PGSERVICEFILE) or PGPASSWORD; nothing was sent";

// A value of a URL's part, escaped so that libpq reads it back as it is.
std::string escaped(const std::string &value, const char *keep) {
    static const char digits[] = "0123456789ABCDEF";
    std::string out;
    // Unsigned, so that a byte above 0x7F is valid for isalnum() and indexes digits within 0 to
    // 15: 0xC3 becomes %C3, a space %20.
    for (unsigned char c : value) {
        if (std::isalnum(c) || std::strchr("-._~", c) || (c && std::strchr(keep, c))) {
            out += static_cast<char>(c);
            continue;
        }
        out += '%';
        out += digits[c >> 4];
        out += digits[c & 0xF];
    }
    return out;
}

// A host the URL's authority can carry as it is: a name or an address,
// one of them; a list, a socket's folder and the like go as host=.
bool plainHost(const std::string &host) {
    // A colon is let through, so an IPv6 address counts as plain; serverShown() puts the brackets
    // around it.
    return !host.empty() && host.find_first_of(",/%@?#&= ") == std::string::npos;
}

// The values libpq checks only as it connects, checked here as it would,
// so that a URL that can never work is refused before anything is tried.
std::optional<std::string> badValue(const std::string &key, const std::string &value) {
    static const std::vector<std::pair<const char *, std::vector<const char *>>> words = {
        {"sslmode", {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"}},
        {"gssencmode", {"disable", "prefer", "require"}},
        {"channel_binding", {"disable", "prefer", "require"}},
        {"target_session_attrs", {"any", "read-write", "read-only", "primary", "standby", "prefer-standby"}},
    };
    // Words are compared exactly, so "Require" is refused for sslmode just as an unknown word is.
    for (const auto &[name, allowed] : words)
        if (key == name && std::none_of(allowed.begin(), allowed.end(), [&](const char *w) { return value == w; }))
            return "invalid " + key + " value: \"" + value + "\"";
    static const char *const integers[] = {"port",           "connect_timeout",     "keepalives",
                                           "keepalives_idle", "keepalives_interval", "keepalives_count",
                                           "tcp_user_timeout"};
    // A key in neither table is passed without a check.
    if (std::none_of(std::begin(integers), std::end(integers), [&](const char *n) { return key == n; }))
        return std::nullopt;
    // A list for the port (one per host, an empty one the default).
    for (std::size_t from = 0;;) {
        // Only a port is split at commas; for another key the whole value is one piece, so "5,6"
        // as a connect_timeout fails the digit test below.
        const std::size_t comma = key == "port" ? value.find(',', from) : std::string::npos;
        const std::string one = value.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        // Nine digits at most, so that atoi() below cannot overflow an int; a sign or a space is
        // refused too.
        const bool number = !one.empty() && one.size() <= 9 &&
                            std::all_of(one.begin(), one.end(), [](char c) { return c >= '0' && c <= '9'; });
        // "5432,,5433" passes as three pieces, the empty one in the middle accepted for a port
        // alone.
        if (!number && !(key == "port" && one.empty()))
            return "invalid integer value \"" + one + "\" for connection option \"" + key + "\"";
        if (key == "port" && number && (std::atoi(one.c_str()) < 1 || std::atoi(one.c_str()) > 65535))
            return "invalid port number: \"" + one + "\"";
        if (comma == std::string::npos) return std::nullopt;
        from = comma + 1;
    }
}

// libpq's reason on one line, without the URL it may quote whole (with
// whatever password it holds) or any quoted part of its user info.
std::string scrubbed(std::string reason, const std::string &url) {
    while (!reason.empty() && (reason.back() == '\n' || reason.back() == ' ')) reason.pop_back();
    std::replace(reason.begin(), reason.end(), '\n', ' ');
    // The whole URL goes first; the loop further down then deals with the fragments libpq quotes.
    for (std::size_t at; (at = reason.find(url)) != std::string::npos;) reason.replace(at, url.size(), "the URL");
    const std::size_t scheme = url.find("://");
    const std::size_t authority = scheme == std::string::npos ? 0 : scheme + 3;
    // The last '@' ends the user info, so a password that holds one itself is covered whole:
    // "ann:p@ss@db" gives "ann:p@ss".
    const std::size_t user = url.rfind('@');
    if (user == std::string::npos || user < authority) return reason;
    const std::string info = url.substr(authority, user - authority);
    for (std::size_t open = reason.find('"'); open != std::string::npos; open = reason.find('"', open + 1)) {
        const std::size_t close = reason.find('"', open + 1);
        if (close == std::string::npos) break;
        const std::string quoted = reason.substr(open + 1, close - open - 1);
        // Matched both ways: a quoted piece of the user info, such as the password alone, and a
        // quoted text that contains all of it.
        if (!quoted.empty() && (info.find(quoted) != std::string::npos || quoted.find(info) != std::string::npos)) {
            reason.replace(open + 1, quoted.size(), "...");
            // The opening quote plus three dots: open now stands on the closing quote, and the
            // search resumes after it.
            open += 4;
        } else {
            open = close;
        }
    }
    return reason;
}

}  // namespace

std::optional<std::string> defaultHistory() {
    // XDG_STATE_HOME wins over HOME; a relative one is passed over and HOME is tried.
    if (auto state = absoluteVariable("XDG_STATE_HOME")) return *state + "/corvane/history.sqlite";
    if (auto home = absoluteVariable("HOME")) return *home + "/.local/state/corvane/history.sqlite";
    return std::nullopt;
}

bool isServerUrl(const std::string &where) {
    // rfind() from position 0 tests the start alone. The match is case-sensitive, and any other
    // text is taken for a file's path.
    return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

// The URL must begin with a scheme, which placeFor() has checked through isServerUrl(); the search
// for "://" further down relies on it.
std::variant<std::string, Error> serverShown(const std::string &url) {
    char *why = nullptr;
    Options parsed(PQconninfoParse(url.c_str(), &why));
    if (!parsed) {
        // Copied into a string before libpq's buffer is freed; why stays null when libpq had no
        // memory for a message.
        const std::string reason = why ? scrubbed(why, url) : "out of memory";
        PQfreemem(why);
        return Error{"the server's URL given to --record", "cannot be read by libpq", reason, ErrorKind::BadPlace};
    }
    std::string user, host, port, dbname, rest;
    bool password = false;
    std::optional<std::string> bad;
    for (const PQconninfoOption *o = parsed.get(); o->keyword; ++o) {
        // PQconninfoParse() fills in no defaults, so only what the URL itself says is shown or
        // checked.
        if (!o->val) continue;
        const std::string key = o->keyword, value = o->val;
        // Skipped before the checks and the rebuilding, so that its value reaches neither shown
        // nor a message from badValue().
        if (key == "password") {
            password = true;
            continue;
        }
        // The first bad value is kept and the loop goes on, as the error needs the complete shown
        // URL for its subject.
        if (!bad) bad = badValue(key, value);
        // What has no place in the authority or the path goes into the query: a socket's folder
        // ends up as "?host=/tmp", a port list as "port=5432,5433".
        if (key == "user") user = value;
        else if (key == "host" && plainHost(value)) host = value;
        else if (key == "port" && value.find(',') == std::string::npos) port = value;
        else if (key == "dbname") dbname = value;
        else rest += (rest.empty() ? "?" : "&") + key + "=" + escaped(value, "/:,");
    }
    std::string shown = "postgresql://";
    if (!user.empty()) shown += escaped(user, "") + "@";
    // Brackets keep an IPv6 address's colons apart from the port's: ::1 with port 5432 is shown as
    // [::1]:5432.
    if (!host.empty()) shown += host.find(':') != std::string::npos ? "[" + host + "]" : escaped(host, "");
    if (!port.empty()) {
        if (host.empty()) rest += (rest.empty() ? "?" : "&") + std::string("port=") + port;
        else shown += ":" + port;
    }
    shown += "/" + escaped(dbname, "") + rest;
    // Looked at before bad, so a URL with both troubles is refused for its password.
    if (password) {
        // Where the user info holds a second '@', libpq takes what follows
        // the first for the host: the URL is not shown at all.
        const std::size_t from = url.find("://") + 3, end = url.find('/', from);
        const std::string authority = url.substr(from, end == std::string::npos ? std::string::npos : end - from);
        const bool plain = std::count(authority.begin(), authority.end(), '@') < 2;
        return Error{plain ? shown : "the server's URL given to --record", "refused", kPasswordHelp,
                     ErrorKind::BadPlace};
    }
    if (bad) return Error{shown, "cannot be used", *bad, ErrorKind::BadPlace};
    return shown;
}

std::variant<Place, Error> placeFor(const std::string &where) {
    // Worked out first, but its absence is an error only where it is needed: a file named by the
    // caller does without it.
    const auto history = defaultHistory();
    if (!isServerUrl(where)) {
        if (!where.empty()) return Place{where, std::nullopt, where};
        if (!history)
            return Error{"the history", "cannot find its place",
                         "neither XDG_STATE_HOME nor HOME names an absolute folder: name one with --record",
                         ErrorKind::BadPlace};
        return Place{*history, std::nullopt, *history};
    }
    auto shown = serverShown(where);
    if (auto *e = std::get_if<Error>(&shown)) return *e;
    const auto &url = std::get<std::string>(shown);
    if (!history)
        return Error{url, "cannot queue records",
                     "neither XDG_STATE_HOME nor HOME names an absolute folder for the local history",
                     ErrorKind::BadPlace};
    // The server's URL is kept exactly as given; the rebuilt form goes beside it as the text to
    // show.
    return Place{*history, where, url};
}

}  // namespace records
