#include "records/recorder.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "program/json.h"

namespace records {
namespace {

constexpr int kBatch = 200;      // records sent in one transaction
constexpr int kRetryMs = 30000;  // while the server does not take the queue

// mkdir -p for the default history's folder, private to the user.
std::optional<Error> makeFolders(const std::string &file) {
    for (std::size_t slash = file.find('/', 1); slash != std::string::npos; slash = file.find('/', slash + 1)) {
        const std::string folder = file.substr(0, slash);
        if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
            return Error{folder, "cannot create the history's folder", std::strerror(errno), ErrorKind::Open};
    }
    return std::nullopt;
}

void signal(int fd) {
    const std::uint64_t one = 1;
    while (::write(fd, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

std::int64_t count(const std::variant<std::int64_t, Error> &n) {
    return std::holds_alternative<std::int64_t>(n) ? std::get<std::int64_t>(n) : -1;
}

}  // namespace

// The pusher: its own connection to the history and to the server, on a
// thread of its own. Rounds are asked for by number; a caller waiting for
// one waits until a round that began after its asking has ended.
struct Recorder::Pusher {
    Pusher(Place p, SqliteHistory h, Say s, Bounds b)
        : place(std::move(p)), local(std::move(h)), say(std::move(s)), bounds(b) {
        bounds.stopFd = stopFd;
        if (wakeFd < 0 || stopFd < 0) {
            const int why = errno;
            closeFds();
            throw std::system_error(why, std::generic_category(), "eventfd");
        }
        try {
            thread = std::thread([this] { run(); });
        } catch (...) {
            closeFds();
            throw;
        }
    }
    ~Pusher() {
        stopping = true;
        signal(stopFd);
        thread.join();
        closeFds();
    }
    void closeFds() {
        for (int fd : {wakeFd, stopFd})
            if (fd >= 0) ::close(fd);
    }

    std::uint64_t ask() {
        std::uint64_t n;
        {
            std::lock_guard lock(m);
            n = ++asked;
        }
        signal(wakeFd);
        return n;
    }

    PushOutcome await(std::uint64_t n) {
        std::unique_lock lock(m);
        ended.wait(lock, [&] { return done >= n; });
        return last;
    }

    void run() {
        bool retry = false;
        for (;;) {
            pollfd fds[2] = {{wakeFd, POLLIN, 0}, {stopFd, POLLIN, 0}};
            const int ready = ::poll(fds, 2, retry ? kRetryMs : -1);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) break;
            std::uint64_t drained;
            if (fds[0].revents && ::read(wakeFd, &drained, sizeof drained) < 0 && errno != EAGAIN) break;
            const bool stop = fds[1].revents != 0;
            std::uint64_t upTo;
            {
                std::lock_guard lock(m);
                upTo = asked;
            }
            if (stop && upTo == done) break;
            if (ready > 0 && upTo == done) continue;  // woken for rounds already made
            auto out = round();
            retry = out.error.has_value();
            {
                std::lock_guard lock(m);
                done = upTo;
                last = out;
            }
            ended.notify_all();
            // A round the stop cut short is not tried again: the rest stays queued.
            if (stop || (stopping && retry)) break;
        }
        std::lock_guard lock(m);
        done = ~std::uint64_t{0};  // no round comes any more: none is waited for
        ended.notify_all();
    }

    void sayOnce(const Error &e) {
        if (!outage && say)
            say(e.text() + "; records stay queued in " + local.path() + " and go as soon as it answers");
        outage = true;
    }

    // A record the server refused for what it holds, out of the queue with its reason.
    std::optional<Error> setAside(const FlashRecord &r, const Error &why) {
        if (auto e = local.setAside(r.id, why.reason)) return e;
        if (say)
            say(place.shown + ": refused record " + r.id + " (serial " +
                program::json::validUtf8(r.serial.empty() ? "none" : r.serial) + "): " + why.reason +
                "; set aside in " + local.path() + " (corvane-cli records --unsent), the others go on");
        return std::nullopt;
    }

    // A batch the server refused, one record at a time: those it takes go,
    // those it refuses for their content are set aside.
    std::optional<Error> oneByOne(const std::vector<FlashRecord> &batch, PushOutcome &out) {
        for (const auto &r : batch) {
            auto e = server->send({r});
            if (e && e->kind != ErrorKind::Refused) return e;
            if (auto stored = e ? setAside(r, *e) : local.unqueue({r.id})) return stored;
            ++(e ? out.setAside : out.sent);
        }
        return std::nullopt;
    }

    PushOutcome round() {
        PushOutcome out;
        const auto finish = [&](std::optional<Error> e) {
            if (e) {
                server.reset();
                sayOnce(*e);
                out.error = std::move(e);
            }
            out.left = count(local.queuedCount());
            out.setAside = count(local.setAsideCount());
            return out;
        };
        if (!server || !server->usable()) {
            server.reset();
            auto link = ServerLink::connect(*place.server, bounds);
            if (auto *e = std::get_if<Error>(&link)) return finish(*e);
            server.emplace(std::move(std::get<ServerLink>(link)));
        }
        for (;;) {
            auto batch = local.queued(kBatch);
            if (auto *e = std::get_if<Error>(&batch)) return finish(*e);
            const auto &records = std::get<std::vector<FlashRecord>>(batch);
            if (records.empty()) break;
            auto e = server->send(records);
            if (e && e->kind == ErrorKind::Refused) {
                if (auto alone = oneByOne(records, out)) return finish(alone);
                continue;
            }
            if (e) return finish(e);
            std::vector<std::string> ids;
            for (const auto &r : records) ids.push_back(r.id);
            // Sent but still queued should this fail: sent again later, and passed over.
            if (auto stored = local.unqueue(ids)) return finish(stored);
            out.sent += static_cast<std::int64_t>(records.size());
        }
        if (outage && say) say(server->shown() + ": answers again; every queued record sent");
        else if (!announced && !wrote && out.sent > 0 && say)
            say(server->shown() + ": sent " + std::to_string(out.sent) + " records queued by an earlier run");
        outage = false;
        announced = true;
        return finish(std::nullopt);
    }

    Place place;
    SqliteHistory local;  // the pusher's own connection to the history
    Say say;
    Bounds bounds;
    std::optional<ServerLink> server;
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    int stopFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    std::atomic<bool> stopping{false}, wrote{false};
    bool outage = false;     // the server's absence has been said
    bool announced = false;  // a round has sent the queue

    std::mutex m;
    std::condition_variable ended;
    std::uint64_t asked = 0, done = 0;  // rounds asked for; the asking the last round ended served
    PushOutcome last;
    std::thread thread;
};

Recorder::Recorder(Place place, SqliteHistory local, std::unique_ptr<Pusher> pusher)
    : place_(std::move(place)), local_(std::move(local)), pusher_(std::move(pusher)) {}
Recorder::Recorder(Recorder &&) noexcept = default;
Recorder::~Recorder() = default;

std::variant<Recorder, Error> Recorder::open(const std::string &where, Say say, Bounds bounds) {
    auto place = placeFor(where);
    if (auto *e = std::get_if<Error>(&place)) return *e;
    auto &p = std::get<Place>(place);
    if (where.empty() || p.server)
        if (auto e = makeFolders(p.local)) return *e;
    auto local = SqliteHistory::open(p.local, SqliteHistory::Mode::Write);
    if (auto *e = std::get_if<Error>(&local)) return *e;
    std::unique_ptr<Pusher> pusher;
    if (p.server) {
        auto own = SqliteHistory::open(p.local, SqliteHistory::Mode::Write);
        if (auto *e = std::get_if<Error>(&own)) return *e;
        try {
            pusher = std::make_unique<Pusher>(p, std::move(std::get<SqliteHistory>(own)), std::move(say), bounds);
        } catch (const std::system_error &e) {  // no descriptor or thread to be had
            return Error{p.shown, "cannot start sending records", e.what(), ErrorKind::Open};
        }
    }
    return Recorder(std::move(p), std::move(std::get<SqliteHistory>(local)), std::move(pusher));
}

std::optional<Error> Recorder::write(const FlashRecord &record) {
    if (auto e = local_.add(record, pusher_ != nullptr)) return e;
    if (pusher_) {
        pusher_->wrote = true;  // what an earlier run queued goes with this one, unannounced
        pusher_->ask();
    }
    return std::nullopt;
}

void Recorder::wake() {
    if (pusher_) pusher_->ask();
}

PushOutcome Recorder::push() {
    if (!pusher_) return {};
    return pusher_->await(pusher_->ask());
}

std::string Recorder::shown() const {
    if (!place_.server) return place_.local;
    return place_.shown + " (queued in " + place_.local + ")";
}

}  // namespace records
