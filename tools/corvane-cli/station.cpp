#include "tools/corvane-cli/station.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ispdll.h"
#include "posix/io.h"
#include "program/json.h"
#include "program/stop_signals.h"
#include "program/streams.h"
#include "program/utc_text.h"
#include "tools/run/events.h"
#include "tools/run/exit_status.h"
#include "tools/corvane-cli/journal.h"
#include "tools/run/report.h"
#include "tools/corvane-cli/station_feed.h"
#include "tools/run/supervisor.h"
#include "tools/run/worker_process.h"

namespace tools {
namespace {

namespace posix = isp::posix;
using Clock = std::chrono::steady_clock;

std::string utcNow() { return program::utcText(std::chrono::system_clock::now(), program::UtcDigits::Seconds); }

// The signal that stopped the run, "SIGTERM"; null for none.
program::json::Value stoppedBy(int signal) {
    if (!signal) return {};
    return sigabbrev_np(signal) ? std::string("SIG") + sigabbrev_np(signal) : "";
}

// A field of a text line: tabs and line ends would split it.
std::string field(std::string text) {
    for (char &c : text)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
    return text.empty() ? "-" : text;
}

class Station {
public:
    explicit Station(const StationSettings &s)
        : s_(s), tally_(!s.quiet && !s.json && ::isatty(STDERR_FILENO)), shortSha_(::isatty(STDOUT_FILENO)) {}

    int run();

private:
    using Key = std::pair<std::string, std::string>;  // where and serial
    static Key key(const Controller &c) { return {c.where, c.serial}; }

    bool openLog();
    bool openRecording();
    void cannotRecord();
    bool startWatcher();
    void stopWatcher();
    void onSignals(int count);
    void readWatcher();
    // The first release, the file's or the feed's (the feed followed from
    // then on): kOk, or the status the station cannot start with.
    int startFeed();
    // The feed's release to flash from now on, and its word, when one came.
    void readFeed();
    // Which descriptor the loop waits on: the watch's, or with a feed, an
    // epoll of it and the feed's.
    int source();
    void onSource();
    // The release f writes: the one for the board its controller holds.
    const Release &releaseOf(const Supervisor::Flash &f) const { return releases_.at(f.id)->forBoard(f.held); }
    // The release the run began with (the file's, else the feed's first).
    const Release &first() const { return *current_->each.front(); }
    void onAttached(const std::vector<Controller> &now);
    std::optional<Supervisor::Take> next();
    void onEvent(const Supervisor::Flash &f, const Event &e, const std::string &line);
    void finish(const Supervisor::Flash &f);
    // On stdout (stderr once stdout failed), and in the log when logged
    // (forLog where the log's line differs: the whole file SHA-256).
    void emit(const std::string &line, bool logged = true, const std::string &forLog = "");
    // The log's first line of a run, and its last.
    void logHeader();
    void logSummary(const std::string &text, int signal);
    bool appendLog(const std::string &line);
    void cannotWrite(const std::string &what, int error);
    void drawTally();
    void clearTally();
    void say(const std::string &text);
    // Why the station cannot start, as text on stderr or the JSON document.
    // Says why the station cannot go on at step; status is what it ends with.
    void refuse(int status, const char *step, int kind, const std::string &error);
    void summary();

    const StationSettings &s_;
    const bool tally_;
    const bool shortSha_;  // a terminal's line: the file SHA-256's first 12 digits
    bool drawn_ = false;
    posix::UniqueFd log_;
    std::optional<Recording> recording_;
    // The record of each flash whose result came and that is not done yet:
    // its line names that record, whatever finished beside it.
    std::map<const Supervisor::Flash *, std::string> recordIds_;
    pid_t watcher_ = -1;
    posix::UniqueFd watch_;  // the watcher's pipe
    std::string watchPending_;
    WatchReader watchReader_;
    std::deque<Controller> waiting_;  // attached, to be flashed
    std::unique_ptr<StationFeed> feed_;
    std::shared_ptr<const Releases> current_;  // what the next controller gets, one a board
    // The release each flash under way writes, by its id: kept open until it is done.
    std::map<std::size_t, std::shared_ptr<const Releases>> releases_;
    std::size_t lastId_ = 0;
    std::string firstImageSha256_;  // of the release the run began with, as its summary names it
    posix::UniqueFd poll_;
    std::unique_ptr<Supervisor> workers_;
    std::vector<Key> handled_;  // attached, and flashed or being flashed in this run
    bool logEndsTorn_ = false;
    bool stopping_ = false, aborting_ = false, writeFailed_ = false, watchFailed_ = false, recordFailed_ = false;
    int flashed_ = 0, failed_ = 0, interrupted_ = 0, worst_ = 0;
};

bool Station::openLog() {
    if (s_.logPath.empty()) return true;
    // Opened without waiting: a FIFO or a terminal line is refused below,
    // never waited on for a reader or a carrier.
    log_.reset(::open(s_.logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666));
    struct stat st {};
    const char *why = nullptr;
    if (!log_) {
        const int error = errno;
        // ENXIO: a FIFO nobody reads (or a socket), which would be refused anyway.
        why = error == ENXIO && ::stat(s_.logPath.c_str(), &st) == 0 && !S_ISREG(st.st_mode) ? "not a regular file"
                                                                                             : std::strerror(error);
    } else if (::fstat(log_.get(), &st) != 0) {
        why = std::strerror(errno);
    } else if (!S_ISREG(st.st_mode)) {
        why = "not a regular file";
    } else if (::fcntl(log_.get(), F_SETFL, O_APPEND) != 0) {
        why = std::strerror(errno);
    }
    if (struct stat image{};
        !why && ::stat(s_.file.c_str(), &image) == 0 && image.st_dev == st.st_dev && image.st_ino == st.st_ino)
        why = "it is the firmware file";
    if (!why) {
        // A line another writer left unfinished is ended, so that ours starts on its own.
        posix::UniqueFd reader(::open(s_.logPath.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
        char last = '\n';
        if (reader && st.st_size > 0 && ::pread(reader.get(), &last, 1, st.st_size - 1) == 1 && last != '\n')
            logEndsTorn_ = true;
        return true;
    }
    refuse(kLogFailed, "log", ISP_ERR_SYSTEM, "log " + s_.logPath + ": cannot append to it: " + why);
    return false;
}

// Opened before the first controller: a place named by --record that
// cannot take a record stops the station before it flashes anything.
bool Station::openRecording() {
    RecordChoice choice = s_.record;
    choice.required = true;
    auto opened = Recording::open(choice, first().facts);
    if (auto *e = std::get_if<records::Error>(&opened)) {
        refuse(kLogFailed, "record", ISP_ERR_NONE, e->text());
        return false;
    }
    recording_.emplace(std::move(std::get<Recording>(opened)));
    return true;
}

// A controller it cannot record is one it does not flash: it takes no more
// (the recorder said why).
void Station::cannotRecord() {
    worst_ = std::max(worst_, static_cast<int>(kLogFailed));
    if (recordFailed_) return;
    recordFailed_ = true;
    clearTally();
    std::fprintf(stderr, "corvane-cli: a controller's record could not be written; the station takes no more\n");
    if (!stopping_) {
        stopping_ = true;
        waiting_.clear();
        stopWatcher();
    }
}

bool Station::startWatcher() {
    Started w = startSelf({kWorkerWatch, std::to_string(::getpid())});
    if (w.pid < 0) {
        refuse(kConnect, isp::flash::stageName(isp::flash::Stage::Connect), ISP_ERR_SYSTEM,
               "cannot start the watch for controllers: " + w.error);
        return false;
    }
    watcher_ = w.pid;
    watch_ = std::move(w.out);
    epoll_event in{};
    in.events = EPOLLIN;
    if (poll_ && ::epoll_ctl(poll_.get(), EPOLL_CTL_ADD, watch_.get(), &in) != 0) {
        refuse(kConnect, isp::flash::stageName(isp::flash::Stage::Connect), ISP_ERR_SYSTEM,
               std::string("cannot wait on the watch for controllers: ") + std::strerror(errno));
        return false;
    }
    return true;
}

void Station::stopWatcher() {
    if (watcher_ > 0) {
        ::kill(watcher_, SIGTERM);
        posix::retry([&] { return ::waitpid(watcher_, nullptr, 0); });
    }
    watcher_ = -1;
    watch_.reset();
}

void Station::refuse(int status, const char *step, int kind, const std::string &error) {
    if (s_.json)
        std::printf(
            "%s\n",
            jsonFailure(status, step, kind, error, program::json::Object().addText("file", s_.file)).str().c_str());
    else program::streams::errorLine(error);
}

void Station::say(const std::string &text) {
    if (s_.quiet || (s_.json && !s_.verbose)) return;
    clearTally();
    program::streams::errorLine(text);
    drawTally();
}

// The first stop signal stops taking controllers; the supervisor passes
// the second on to the flashes under way.
void Station::onSignals(int count) {
    const std::size_t underWay = workers_->underWay();
    if (!stopping_) {
        stopping_ = true;
        waiting_.clear();
        stopWatcher();
        if (underWay)
            say("stopping: " + std::to_string(underWay) +
                " under way will finish (signal again to abort them, leaving them erased)");
        if (count == 1) return;
    }
    if (!aborting_ && underWay) {
        aborting_ = true;
        say("aborting the " + std::to_string(underWay) + " under way");
    }
}

void Station::readWatcher() {
    char chunk[4096];
    const ssize_t n = posix::readSome(watch_.get(), chunk, sizeof chunk);
    if (n <= 0) {
        if (!stopping_) {
            std::fprintf(stderr, "corvane-cli: the watch for controllers ended; the station stops\n");
            watchFailed_ = true;
            stopping_ = true;
        }
        stopWatcher();
        return;
    }
    watchPending_.append(chunk, static_cast<std::size_t>(n));
    for (auto nl = watchPending_.find('\n'); nl != std::string::npos; nl = watchPending_.find('\n')) {
        const std::string line = watchPending_.substr(0, nl);
        watchPending_.erase(0, nl + 1);
        if (auto now = watchReader_.take(line)) onAttached(*now);
    }
}

void Station::onAttached(const std::vector<Controller> &now) {
    // One that went is met afresh when it comes back.
    for (auto it = handled_.begin(); it != handled_.end();) {
        if (std::none_of(now.begin(), now.end(), [&](const Controller &c) { return key(c) == *it; })) {
            if (s_.verbose) say((it->second.empty() ? it->first : it->second + " at " + it->first) + " went away");
            it = handled_.erase(it);
        } else {
            ++it;
        }
    }
    if (stopping_) return;
    for (const auto &e : now) {
        if (std::find(handled_.begin(), handled_.end(), key(e)) != handled_.end()) continue;
        handled_.push_back(key(e));
        waiting_.push_back(e);
    }
}

std::optional<Supervisor::Take> Station::next() {
    if (stopping_ || waiting_.empty()) return std::nullopt;
    if (feed_) feed_->due();
    const Controller c = waiting_.front();
    waiting_.pop_front();
    if (s_.verbose) say("flashing " + name(c));
    releases_[++lastId_] = current_;
    return Supervisor::Take{c, lastId_, current_->images()};
}

int Station::startFeed() {
    std::optional<Release> given;
    if (!s_.file.empty()) given = Release{nullptr, s_.image, s_.imageSha256, s_.firmware, factsOf(s_.file, s_.facts)};
    if (!s_.feed) {
        current_ = Releases{}.with(std::make_shared<const Release>(std::move(*given)));
        return kOk;
    }
    auto opened = StationFeed::open(*s_.feed, s_.feedRefresh, given);
    if (auto *why = std::get_if<std::string>(&opened)) {
        refuse(kLoad, isp::flash::stageName(isp::flash::Stage::Load), ISP_ERR_BAD_FILE, *why);
        return kLoad;
    }
    feed_ = std::move(std::get<std::unique_ptr<StationFeed>>(opened));
    if (given) current_ = Releases{}.with(std::make_shared<const Release>(std::move(*given)));
    else current_ = std::make_shared<const Releases>();
    readFeed();
    poll_.reset(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event in{};
    in.events = EPOLLIN;
    if (!poll_ || ::epoll_ctl(poll_.get(), EPOLL_CTL_ADD, feed_->fd(), &in) != 0) {
        refuse(kConnect, isp::flash::stageName(isp::flash::Stage::Connect), ISP_ERR_SYSTEM,
               std::string("cannot wait on the feed: ") + std::strerror(errno));
        return kConnect;
    }
    return kOk;
}

// The feed's word said (muted by --quiet alone: a station that keeps an
// old release says so), and a newer release taken for the controllers to come.
void Station::readFeed() {
    for (const auto &text : feed_->news())
        if (!s_.quiet) {
            clearTally();
            program::streams::errorLine(text);
            drawTally();
        }
    for (auto &release : feed_->take()) {
        current_ = current_->with(release);
        if (!s_.quiet) {
            clearTally();
            program::streams::errorLine("took " + *release->facts.feedTarget + " from " + feed_->url() + " (targets " +
                                        std::to_string(*release->facts.feedTargetsVersion) +
                                        "): " + firmwareText(release->firmware));
            drawTally();
        }
    }
}

int Station::source() {
    if (!feed_) return watch_ ? watch_.get() : -1;
    return poll_.get();
}

void Station::onSource() {
    if (!feed_) {
        readWatcher();
        return;
    }
    pollfd fds[2] = {{feed_->fd(), POLLIN, 0}, {watch_ ? watch_.get() : -1, POLLIN, 0}};
    if (::poll(fds, 2, 0) <= 0) return;
    if (fds[0].revents) readFeed();
    if (fds[1].revents) readWatcher();
}

void Station::onEvent(const Supervisor::Flash &f, const Event &e, const std::string &line) {
    // Its record is committed before its result is said.
    const auto &facts = releaseOf(f).facts;
    const auto committed = recording_->follow(f, e, &facts);
    if (committed.status != kOk) cannotRecord();
    if (e.kind == Event::Kind::Result) recordIds_[&f] = committed.id;
    if (s_.events)
        emit((e.kind == Event::Kind::Result ? recording_->recordedLine(f, line, committed.id, &facts) : "") + line,
             false);
    if (e.kind == Event::Kind::Taken && e.held) say(name(f.controller) + ": controller: " + firmwareText(*e.held));
    if (e.kind == Event::Kind::End && s_.verbose) say(name(f.controller) + ": " + e.stage + " done");
}

void Station::finish(const Supervisor::Flash &f) {
    const Controller &c = f.controller;
    const Outcome &o = f.outcome;
    std::string recordId;
    if (auto at = recordIds_.find(&f); at != recordIds_.end()) {
        recordId = std::move(at->second);
        recordIds_.erase(at);
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - f.started).count();
    const char *result = o.ok() ? "flashed" : o.signal ? "interrupted" : "failed";
    ++(o.ok() ? flashed_ : o.signal ? interrupted_ : failed_);
    worst_ = std::max(worst_, exitStatus(o));
    const auto releases = releases_.at(f.id);
    releases_.erase(f.id);
    const auto &facts = releases->forBoard(f.held).facts;
    char secondsText[32];
    std::snprintf(secondsText, sizeof secondsText, "%.2f", seconds);
    std::string line, logged;
    if (s_.json) {
        program::json::Object doc;
        doc.add("time", utcNow())
            .addText("where", c.where)
            .addText("serial", c.serial)
            .add("result", result)
            .add("ok", o.ok());
        addOutcome(doc, o);
        doc.add("seconds", program::json::Value::decimal(seconds, 2))
            .add("firmware_version", facts.version ? program::json::Value(*facts.version) : program::json::Value())
            .add("firmware_sha256", facts.fileSha256)  // the whole file's, as before file_sha256 named it
            .append(recording_->resultFacts(recordId, &facts));
        line = logged = doc.str();
    } else {
        // Today's columns first, as they were (the sixth, "-" when it
        // flashed), then the firmware and the reason's word: a script that
        // reads the first columns reads them unchanged.
        const std::string head = utcNow() + "\t" + field(c.where) + "\t" + field(c.serial) + "\t" + result + "\t" +
                                 secondsText + "\t" + (o.ok() ? "-" : field(o.stageName() + (": " + o.error))) + "\t" +
                                 field(facts.version.value_or("")) + "\t";
        // Following a feed: its target's name and the targets role's version last.
        std::string tail = "\t" + std::string(o.ok() ? "-" : isp_error_name(o.kind));
        if (feed_)
            tail += "\t" + field(facts.feedTarget.value_or("")) + "\t" +
                    (facts.feedTargetsVersion ? std::to_string(*facts.feedTargetsVersion) : "-");
        logged = head + field(facts.fileSha256) + tail;
        line = shortSha_ ? head + field(facts.fileSha256.substr(0, 12)) + tail : logged;
    }
    if (!s_.events) emit(line + "\n", true, logged + "\n");
    else if (log_ && !appendLog(logged + "\n")) log_.reset();  // its result event is on stdout already
    // Under systemd, an entry of the journal too, with fields to search by.
    static Journal journal = Journal::forThisProcess();
    journal.send({c, o, result, seconds, facts, recordId});
}

void Station::emit(const std::string &line, bool logged, const std::string &forLog) {
    clearTally();
    if (!writeFailed_) {
        std::fputs(line.c_str(), stdout);
        if (const int error = program::streams::flush()) cannotWrite("standard output", error);
    }
    if (writeFailed_) std::fputs(line.c_str(), stderr);  // not lost while stderr works
    if (logged && log_ && !appendLog(forLog.empty() ? line : forLog))
        log_.reset();  // the tally is drawn again once the job is gone
}

// One write() on the O_APPEND descriptor, so that the line lands whole or
// not at all next to other writers, then fsync() so that it survives a
// power cut. A short write (the disk full) is cut off again.
bool Station::appendLog(const std::string &given) {
    const std::string line = logEndsTorn_ ? "\n" + given : given;
    logEndsTorn_ = false;
    const ssize_t n = posix::retry([&] { return ::write(log_.get(), line.data(), line.size()); });
    if (n == static_cast<ssize_t>(line.size())) {
        if (::fsync(log_.get()) == 0) return true;
        cannotWrite("log " + s_.logPath, errno);
        return false;
    }
    const int error = n < 0 ? errno : ENOSPC;
    struct stat st {};
    // Where the cut fails, the torn line stays, and the next line starts on a
    // line of its own.
    if (n > 0 && (::fstat(log_.get(), &st) != 0 || ::ftruncate(log_.get(), st.st_size - n) != 0)) logEndsTorn_ = true;
    cannotWrite("log " + s_.logPath, error);
    return false;
}

void Station::cannotWrite(const std::string &what, int error) {
    if (what == "standard output") {
        writeFailed_ = true;
        program::streams::writeErrorReported();  // named here once, with its reason
    }
    clearTally();
    program::streams::errorLine(what + ": cannot write a controller's line: " + std::strerror(error) +
                                "; the station takes no more");
    worst_ = std::max(worst_, static_cast<int>(kLogFailed));
    if (!stopping_) {
        stopping_ = true;
        stopWatcher();
    }
}

void Station::drawTally() {
    if (!tally_) return;
    std::string text = std::to_string(flashed_) + " flashed, " + std::to_string(failed_) + " failed";
    if (interrupted_) text += ", " + std::to_string(interrupted_) + " interrupted";
    text += ", " + std::to_string(workers_ ? workers_->underWay() : 0) + " under way";
    text += stopping_ ? "; stopping" : "; waiting for controllers (Ctrl-C stops)";
    std::fprintf(stderr, "\r%s\x1b[K", text.c_str());
    drawn_ = true;
}

void Station::clearTally() {
    if (drawn_) std::fputs("\r\x1b[K", stderr);
    drawn_ = false;
}

// The run's time, station and firmware first, its summary last: in a text
// log, lines that start with '#', so that a script reading the controllers'
// lines passes over them; in a --json log, objects like the events'
// ("event":"run-started" and "run-ended"), so that every line is JSON.
void Station::logHeader() {
    if (!log_) return;
    const auto &facts = recording_->facts();
    std::string line;
    if (s_.json) {
        program::json::Object doc;
        doc.add("event", "run-started")
            .add("time", utcNow())
            .add("program", "corvane-cli")
            .add("program_version", CORVANE_VERSION)
            .addText("station", s_.record.station)
            .addText("file", facts.name)
            .add("firmware_version", facts.version ? program::json::Value(*facts.version) : program::json::Value())
            .add("file_sha256", facts.fileSha256)
            .add("image_sha256", first().imageSha256)
            .add("signers", facts.signers);
        if (feed_) doc.addText("feed", feed_->url());
        line = doc.str() + "\n";
    } else {
        line = "# " + utcNow() + "\tcorvane-cli " + CORVANE_VERSION + "\tstation " + field(s_.record.station) +
               "\tfile " + field(facts.name) + "\tversion " + field(facts.version.value_or("")) + "\tfile_sha256 " +
               field(facts.fileSha256) + "\timage_sha256 " + field(first().imageSha256) + "\tsigners " +
               field(facts.signers) + (feed_ ? "\tfeed " + field(feed_->url()) : "") + "\n";
    }
    if (!appendLog(line)) log_.reset();
}

void Station::logSummary(const std::string &text, int signal) {
    if (!log_) return;
    std::string line;
    if (s_.json) {
        program::json::Object doc;
        doc.add("event", "run-ended").add("time", utcNow());
        doc.add("stopped_by", stoppedBy(signal));
        doc.add("flashed", flashed_).add("failed", failed_).add("interrupted", interrupted_).add("status", worst_);
        line = doc.str() + "\n";
    } else {
        line = "# " + utcNow() + "\t" + text + "\tstatus " + std::to_string(worst_) + "\n";
    }
    if (!appendLog(line)) log_.reset();
}

void Station::summary() {
    clearTally();
    const int signal = program::stop::last();
    const std::string stopped =
        std::string("station stopped") + (signal ? std::string(" by SIG") + sigabbrev_np(signal) : "");
    logSummary(stopped + ": " + std::to_string(flashed_) + " flashed, " + std::to_string(failed_) + " failed, " +
                   std::to_string(interrupted_) + " interrupted",
               signal);
    if (s_.json) {
        program::json::Object doc;
        doc.add("ok", worst_ == 0)
            .add("status", worst_)
            .addText("file", s_.file)
            .add("flashed", flashed_)
            .add("failed", failed_)
            .add("interrupted", interrupted_);
        doc.add("stopped_by", stoppedBy(signal));
        doc.add("file_sha256", recording_->facts().fileSha256).add("image_sha256", firstImageSha256_);
        if (!writeFailed_) {
            std::printf("%s\n", doc.str().c_str());
            if (std::fflush(stdout) != 0) worst_ = std::max(worst_, static_cast<int>(kLogFailed));
        }
        return;
    }
    if (s_.quiet && worst_ == 0) return;
    std::string text = std::to_string(flashed_) + " flashed, " + std::to_string(failed_) + " failed";
    if (interrupted_) text += ", " + std::to_string(interrupted_) + " interrupted (left erased: flash them again)";
    std::fprintf(stderr, "corvane-cli: %s: %s\n", stopped.c_str(), text.c_str());
}

int Station::run() {
    if (!openLog()) return kLogFailed;
    if (const int status = startFeed()) return status;
    firstImageSha256_ = first().imageSha256;
    if (!openRecording()) return kLogFailed;
    logHeader();
    // The first stop signal stops taking controllers, the second aborts
    // those under way; a hang-up is one like the others. They wait their
    // turn outside ppoll, so that none slips in between a look and the wait.
    program::stop::catchSignals({SIGHUP});
    ::signal(SIGPIPE, SIG_IGN);  // a closed output is an error to report, not a death

    if (!startWatcher()) return kConnect;
    if (!tally_)
        say("flashing " + first().facts.name + " into each controller that comes" +
            (feed_ ? ", and the newest from " + feed_->url() : "") + "; SIGINT, SIGTERM or SIGHUP stops");
    workers_ = std::make_unique<Supervisor>(isolationFor(true), s_.image, s_.allowOlder);
    drawTally();
    Supervisor::Policy policy;
    policy.next = [this] { return next(); };
    policy.event = [this](const Supervisor::Flash &f, const Event &e, const std::string &line) { onEvent(f, e, line); };
    policy.done = [this](const Supervisor::Flash &f) { finish(f); };
    policy.source = [this] { return source(); };
    policy.ready = [this] { onSource(); };
    policy.more = [this] { return !stopping_; };
    policy.stopped = [this](int count) { onSignals(count); };
    policy.say = [this](const std::string &text) { say(text); };
    policy.drawn = [this] { drawTally(); };
    policy.abortAt = 2;
    workers_->run(policy);
    stopWatcher();
    // The watch that ended under it stopped it: no run that says it succeeded.
    if (watchFailed_) worst_ = std::max(worst_, static_cast<int>(kConnect));
    summary();
    return worst_;
}

}  // namespace

int runStation(const StationSettings &settings) { return Station(settings).run(); }

}  // namespace tools
