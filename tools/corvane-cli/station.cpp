#include "tools/corvane-cli/station.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "ispdll.h"
#include "posix/io.h"
#include "program/json.h"
#include "program/stop_signals.h"
#include "program/streams.h"
#include "tools/run/events.h"
#include "tools/run/exit_status.h"
#include "tools/corvane-cli/journal.h"
#include "tools/run/report.h"
#include "tools/corvane-cli/station_feed.h"
#include "tools/corvane-cli/station_line.h"
#include "tools/corvane-cli/station_log.h"
#include "tools/corvane-cli/station_tally.h"
#include "tools/run/supervisor.h"
#include "tools/run/worker_process.h"

namespace tools {
namespace {

namespace posix = isp::posix;
using Clock = std::chrono::steady_clock;

class Station {
public:
    explicit Station(const StationSettings &s)
        : s_(s),
          log_(s.logPath, s.json),
          tally_(!s.quiet && !s.json && ::isatty(STDERR_FILENO)),
          shortSha_(::isatty(STDOUT_FILENO)) {}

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
    // A line in the log; one that cannot be written is said, and stops the station.
    void appendLog(const std::string &line);
    void cannotWrite(const std::string &what, int error);
    void drawTally();
    void clearTally() { tally_.clear(); }
    void say(const std::string &text);
    // Why the station cannot start, as text on stderr or the JSON document.
    // Says why the station cannot go on at step; status is what it ends with.
    void refuse(int status, const char *step, int kind, const std::string &error);
    void summary();

    const StationSettings &s_;
    StationLog log_;
    StationTally tally_;
    const bool shortSha_;  // a terminal's line: the file SHA-256's first 12 digits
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
    bool stopping_ = false, aborting_ = false, writeFailed_ = false, watchFailed_ = false, recordFailed_ = false;
    StationCounts counts_;
    int worst_ = 0;
};

bool Station::openLog() {
    const auto why = log_.open(s_.file);
    if (!why) return true;
    refuse(kLogFailed, "log", ISP_ERR_SYSTEM, log_.name() + ": cannot append to it: " + *why);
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
    ++(o.ok() ? counts_.flashed : o.signal ? counts_.interrupted : counts_.failed);
    worst_ = std::max(worst_, exitStatus(o));
    const auto releases = releases_.at(f.id);
    releases_.erase(f.id);
    const auto &facts = releases->forBoard(f.held).facts;
    const auto line = resultLine(c, o, result, seconds, facts,
                                 s_.json ? recording_->resultFacts(recordId, &facts) : program::json::Object(),
                                 {s_.json, shortSha_, static_cast<bool>(feed_)});
    if (!s_.events) emit(line.shown + "\n", true, line.logged + "\n");
    else appendLog(line.logged + "\n");  // its result event is on stdout already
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
    if (writeFailed_) std::fputs(line.c_str(), stderr);     // not lost while stderr works
    if (logged) appendLog(forLog.empty() ? line : forLog);  // the tally is drawn again once the job is gone
}

void Station::appendLog(const std::string &line) {
    if (const int error = log_.append(line)) cannotWrite(log_.name(), error);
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

void Station::drawTally() { tally_.draw(counts_, workers_ ? workers_->underWay() : 0, stopping_); }

void Station::summary() {
    clearTally();
    const int signal = program::stop::last();
    const std::string stopped =
        std::string("station stopped") + (signal ? std::string(" by SIG") + sigabbrev_np(signal) : "");
    if (const int error = log_.summary(stopped + ": " + std::to_string(counts_.flashed) + " flashed, " +
                                           std::to_string(counts_.failed) + " failed, " +
                                           std::to_string(counts_.interrupted) + " interrupted",
                                       signal, counts_, worst_))
        cannotWrite(log_.name(), error);
    if (s_.json) {
        program::json::Object doc;
        doc.add("ok", worst_ == 0)
            .add("status", worst_)
            .addText("file", s_.file)
            .add("flashed", counts_.flashed)
            .add("failed", counts_.failed)
            .add("interrupted", counts_.interrupted);
        doc.add("stopped_by", stoppedBy(signal));
        doc.add("file_sha256", recording_->facts().fileSha256).add("image_sha256", firstImageSha256_);
        if (!writeFailed_) {
            std::printf("%s\n", doc.str().c_str());
            if (std::fflush(stdout) != 0) worst_ = std::max(worst_, static_cast<int>(kLogFailed));
        }
        return;
    }
    if (s_.quiet && worst_ == 0) return;
    std::string text = std::to_string(counts_.flashed) + " flashed, " + std::to_string(counts_.failed) + " failed";
    if (counts_.interrupted)
        text += ", " + std::to_string(counts_.interrupted) + " interrupted (left erased: flash them again)";
    std::fprintf(stderr, "corvane-cli: %s: %s\n", stopped.c_str(), text.c_str());
}

int Station::run() {
    if (!openLog()) return kLogFailed;
    if (const int status = startFeed()) return status;
    firstImageSha256_ = first().imageSha256;
    if (!openRecording()) return kLogFailed;
    const std::string feedUrl = feed_ ? feed_->url() : "";
    if (const int error =
            log_.header(s_.record.station, recording_->facts(), first().imageSha256, feed_ ? &feedUrl : nullptr))
        cannotWrite(log_.name(), error);
    // The first stop signal stops taking controllers, the second aborts
    // those under way; a hang-up is one like the others. They wait their
    // turn outside ppoll, so that none slips in between a look and the wait.
    program::stop::catchSignals({SIGHUP});
    ::signal(SIGPIPE, SIG_IGN);  // a closed output is an error to report, not a death

    if (!startWatcher()) return kConnect;
    if (!tally_.shown())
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
