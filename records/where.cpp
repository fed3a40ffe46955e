#include "records/where.h"

#include <cstdlib>

namespace records {
namespace {

std::optional<std::string> absoluteVariable(const char *name) {
    const char *v = std::getenv(name);
    if (!v || v[0] != '/') return std::nullopt;
    return std::string(v);
}

// Where the user name and password end and the host begins: the last '@'
// before the path, or npos.
std::size_t userInfoEnd(const std::string &url, std::size_t from) {
    const std::size_t path = url.find_first_of("/?#", from);
    const std::size_t at = url.rfind('@', path == std::string::npos ? std::string::npos : path);
    return at == std::string::npos || at < from ? std::string::npos : at;
}

}  // namespace

std::optional<std::string> defaultHistory() {
    if (auto state = absoluteVariable("XDG_STATE_HOME")) return *state + "/corvane/history.sqlite";
    if (auto home = absoluteVariable("HOME")) return *home + "/.local/state/corvane/history.sqlite";
    return std::nullopt;
}

bool isServerUrl(const std::string &where) {
    return where.rfind("postgresql://", 0) == 0 || where.rfind("postgres://", 0) == 0;
}

std::string withoutPassword(const std::string &url) {
    std::string out = url;
    const std::size_t from = out.find("://");
    if (from != std::string::npos) {
        const std::size_t at = userInfoEnd(out, from + 3);
        if (at != std::string::npos) {
            const std::size_t colon = out.find(':', from + 3);
            if (colon != std::string::npos && colon < at) out.erase(colon, at - colon);
        }
    }
    // password=... among the parameters, up to the next '&'.
    for (std::size_t p = out.find("password="); p != std::string::npos; p = out.find("password=", p)) {
        const bool parameter = p > 0 && (out[p - 1] == '?' || out[p - 1] == '&');
        if (!parameter) {
            p += 9;
            continue;
        }
        const std::size_t end = out.find('&', p);
        out.erase(p + 9, end == std::string::npos ? std::string::npos : end - p - 9);
        p += 9;
    }
    return out;
}

std::variant<Place, Error> placeFor(const std::string &where) {
    const auto history = defaultHistory();
    if (!isServerUrl(where)) {
        if (!where.empty()) return Place{where, std::nullopt};
        if (!history)
            return Error{"the history", "cannot find its place",
                         "neither XDG_STATE_HOME nor HOME names an absolute folder: name one with --record",
                         ErrorKind::BadPlace};
        return Place{*history, std::nullopt};
    }
    const std::string shown = withoutPassword(where);
    if (shown != where)
        return Error{shown, "refused",
                     "the URL holds a password, which every user can read in the process's arguments: put it in "
                     "~/.pgpass (or the file PGPASSFILE names), a service file (PGSERVICEFILE) or PGPASSWORD",
                     ErrorKind::BadPlace};
    if (!history)
        return Error{shown, "cannot queue records",
                     "neither XDG_STATE_HOME nor HOME names an absolute folder for the local history",
                     ErrorKind::BadPlace};
    return Place{*history, where};
}

}  // namespace records
