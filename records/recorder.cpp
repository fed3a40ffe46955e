#include "records/recorder.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

namespace records {
namespace {

constexpr int kBatch = 200;  // records sent in one transaction

// mkdir -p for the default history's folder, private to the user.
std::optional<Error> makeFolders(const std::string &file) {
    for (std::size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
        const std::string folder = file.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return Error{folder, "cannot create the history's folder", std::strerror(errno), ErrorKind::Open};
    }
    return std::nullopt;
}

}  // namespace

std::variant<Recorder, Error> Recorder::open(const std::string &where, Say say) {
    auto place = placeFor(where);
    if (auto *e = std::get_if<Error>(&place)) return *e;
    auto &p = std::get<Place>(place);
    if (where.empty() || p.server)
        if (auto e = makeFolders(p.local)) return *e;
    auto local = SqliteHistory::open(p.local, SqliteHistory::Mode::Write);
    if (auto *e = std::get_if<Error>(&local)) return *e;
    return Recorder(std::move(p), std::move(std::get<SqliteHistory>(local)), std::move(say));
}

std::optional<Error> Recorder::write(const FlashRecord &record) {
    if (auto e = local_.add(record, place_.server.has_value())) return e;
    pushed_ = true;  // what an earlier run queued goes with this one, unannounced
    if (place_.server) push();
    return std::nullopt;
}

PushOutcome Recorder::push() {
    PushOutcome out;
    const auto left = [&] {
        const auto n = local_.queuedCount();
        out.left = std::holds_alternative<std::int64_t>(n) ? std::get<std::int64_t>(n) : -1;
    };
    const auto fail = [&](Error e) {
        server_.reset();
        if (!outage_ && say_)
            say_(e.text() + "; records stay queued in " + local_.path() + " and go as soon as it answers");
        outage_ = true;
        out.error = std::move(e);
        left();
        return out;
    };
    if (!place_.server) return out;
    if (!server_) {
        auto link = ServerLink::connect(*place_.server);
        if (auto *e = std::get_if<Error>(&link)) return fail(*e);
        server_.emplace(std::move(std::get<ServerLink>(link)));
    }
    for (;;) {
        auto batch = local_.queued(kBatch);
        if (auto *e = std::get_if<Error>(&batch)) return fail(*e);
        const auto &records = std::get<std::vector<FlashRecord>>(batch);
        if (records.empty()) break;
        if (auto e = server_->send(records)) return fail(*e);
        std::vector<std::string> ids;
        for (const auto &r : records) ids.push_back(r.id);
        // Sent but still queued should this fail: sent again later, and passed over.
        if (auto e = local_.unqueue(ids)) return fail(*e);
        out.sent += static_cast<std::int64_t>(records.size());
    }
    if (outage_ && say_) say_(server_->shown() + ": answers again; every queued record sent");
    else if (!pushed_ && out.sent > 0 && say_)
        say_(server_->shown() + ": sent " + std::to_string(out.sent) + " records queued by an earlier run");
    outage_ = false;
    pushed_ = true;
    left();
    return out;
}

std::string Recorder::shown() const {
    if (!place_.server) return place_.local;
    return withoutPassword(*place_.server) + " (queued in " + place_.local + ")";
}

}  // namespace records
