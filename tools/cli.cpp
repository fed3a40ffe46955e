// corvane-cli: lists, shows and flashes Tessaro controllers from a terminal
// or a script, over the library's public calls.
#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <cstdio>
#include <string>
#include <unistd.h>
#include <variant>
#include <vector>

#include "ispdll.h"
#include "program/command_line.h"
#include "program/json.h"
#include "program/streams.h"
#include "tools/flash_job.h"
#include "tools/gang.h"
#include "tools/report.h"
#include "tools/device_commands.h"
#include "tools/events.h"
#include "tools/exit_status.h"
#include "tools/feed_commands.h"
#include "tools/feed_source.h"
#include "tools/machine_feed.h"
#include "tools/records_command.h"
#include "tools/recording.h"
#include "tools/run_image.h"
#include "tools/station.h"
#include "tools/worker_process.h"

namespace tools {
namespace {

namespace cmdline = program::cmdline;
namespace json = program::json;

using Option = cmdline::Option;
using isp::flash::Stage;
using Arg = Option::Argument;

// The help after the commands: the station, the exit statuses (from their
// table) and the failure reasons.
const char *const kStationHelp =
    "The station, flash --each FILE.mtp, waits for controllers and flashes each\n"
    "one as it comes, several at once, until SIGINT, SIGTERM or SIGHUP (a\n"
    "hang-up stops it as SIGTERM does; the log is not reopened); one that stays\n"
    "attached is not flashed again until it is unplugged. One line per controller\n"
    "on stdout, TIME WHERE SERIAL RESULT SECONDS [STAGE: ERROR] separated by tabs\n"
    "(RESULT flashed, failed or interrupted; with --json one document per line and\n"
    "a summary document last), each also appended to the --log file, fsync'd. The\n"
    "first signal lets the flashes under way finish; a second aborts them, which\n"
    "leaves those controllers erased (said on their lines). The log must be a\n"
    "regular file: a FIFO or a device is refused at once (status 9). A line that\n"
    "cannot be written on stdout is named once, with its reason, and stops the\n"
    "station. Its status is 0 when every controller was flashed, else the\n"
    "highest status among them.\n"
    "\n";
const char *const kReasonsHelp =
    "Failure reasons (the reason in --json; isp_error_name() in ispdll.h):\n"
    "  no-device        no controller attached, or not the one named\n"
    "  access           this user may not open the controller\n"
    "  in-use           another program holds the controller\n"
    "  gone             the controller went away\n"
    "  timeout          the controller stopped answering\n"
    "  garbled          the controller answered with no valid reply\n"
    "  refused          the controller refused (flash error, not verified...)\n"
    "  verify-mismatch  the flash differs from the file\n"
    "  unsupported      a controller of another geometry or protocol\n"
    "  bad-file         the firmware file was refused\n"
    "  untrusted        trusted keys are installed and none signed the file\n"
    "  bad-signature    a signature in the file does not hold\n"
    "  wrong-board      the file is for another board than the controller's\n"
    "  older-firmware   the file is older than what the controller holds\n"
    "                   (flash --allow-older takes it)\n"
    "  wrong-serial     another controller answers where the chosen one was\n"
    "  not-verified     the controller starts only a verified application\n"
    "  bad-argument     several controllers attached and none chosen\n"
    "  cancelled        stopped by a signal\n"
    "  system           the system refused something else, or ran out of\n"
    "                   something (descriptors: 'Too many open files')\n"
    "  not-connected, no-image, not-prepared, busy: a call out of order\n";
// kCliBase keeps a bare pointer into this string, so the string has to stay defined above it:
// globals of one file are initialised in the order they are written. Its content must also stay as
// it is for as long as the program runs.
const std::string kEpilogue = std::string(kStationHelp) + exitStatusHelp() + "\n" + kReasonsHelp;

// settingsFrom() and run() ask for these options again by the same text, so a renamed option has
// to change there too. The table does not tie an option to a command: a prefix such as "flash:" is
// only help text, and the refusals are made in run().
const cmdline::Program kCliBase{
    "corvane-cli",
    "[OPTION]... list\n"
    "  or:  corvane-cli [OPTION]... info\n"
    "  or:  corvane-cli [OPTION]... flash FILE.mtp\n"
    "  or:  corvane-cli [OPTION]... flash --each FILE.mtp\n"
    "  or:  corvane-cli [OPTION]... flash --each [FILE.mtp] --feed URL\n"
    "  or:  corvane-cli [OPTION]... verify FILE.mtp\n"
    "  or:  corvane-cli [OPTION]... start\n"
    "  or:  corvane-cli [OPTION]... update --feed URL [--feed-root FILE]\n"
    "  or:  corvane-cli [OPTION]... feed [fetch TARGET... --to DIR] --feed URL",
    "List the Tessaro controllers attached in bootloader mode, show one, or write a\n"
    "firmware file into one or several of them: erase, program, verify, then start\n"
    "the user program. With more than one controller attached, say which with\n"
    "--serial or --path (or --all, to flash them all at once); one that matches\n"
    "several controllers is refused, never taken by guess.",
    {
        {"serial", 's', Arg::Required, "SERIAL", "the controller with this serial number (repeat to flash several)"},
        {"path", 'p', Arg::Required, "WHERE", "the controller at this hidraw node or bus socket (repeatable)"},
        {"all", 'a', Arg::None, nullptr, "flash: every attached controller, all at once"},
        {"wait", 'w', Arg::Optional, "SECONDS", "wait for the controller to appear (for ever without SECONDS)"},
        {"json", 'j', Arg::None, nullptr, "print one JSON document on stdout, errors included"},
        {"events", 0, Arg::None, nullptr,
         "flash: JSON Lines on stdout as it works (each controller's stages, percents and result), then the --json "
         "document"},
        {"quiet", 'q', Arg::None, nullptr, "no progress, nothing but errors"},
        {"verbose", 'v', Arg::None, nullptr,
         "say what it waits for, what the bus passed over and how long each stage took"},
        {"each", 'e', Arg::None, nullptr, "flash: each controller as it comes, until stopped"},
        {"log", 0, Arg::Required, "FILE", "flash --each: append each controller's line to FILE"},
        {"dry-run", 'n', Arg::None, nullptr, "flash: check file and controllers, write nothing"},
        {"allow-older", 0, Arg::None, nullptr, "flash: take a file older than what the controller holds"},
        {"expect", 0, Arg::Required, "N",
         "flash --all: wait (as long as --wait says) until N controllers are attached, then flash them all"},
        {"isolate", 0, Arg::None, nullptr,
         "flash: each controller in a worker process of its own, which a crash or a kill of one leaves the others "
         "(the station's always are)"},
        {"bootloader", 0, Arg::None, nullptr, "start: restart into the bootloader instead"},
        {"feed", 0, Arg::Required, "URL",
         "update, feed, flash --each: the release feed (https:// or file://; metadata/, targets/)"},
        {"feed-refresh", 0, Arg::Required, "SECONDS",
         "flash --each --feed: refresh the feed before a controller when the last refresh is older (default 60)"},
        {"feed-root", 0, Arg::Required, "FILE", "update, feed: the feed's first trusted root (never the feed's own)"},
        {"feed-metadata", 0, Arg::Required, "URL", "update, feed: the feed's metadata apart from its targets"},
        {"feed-targets", 0, Arg::Required, "URL", "update, feed: where the feed's target files are (a mirror)"},
        {"feed-state", 0, Arg::Required, "DIR",
         "update, feed: the trusted metadata's folder (default: $XDG_STATE_HOME/corvane/feeds/...)"},
        {"feed-ca", 0, Arg::Required, "FILE",
         "update, feed: trust this CA for the feed's host instead of the system's (or CORVANE_FEED_CA)"},
        {"version", 0, Arg::Required, "X.Y.Z", "update: this version from the feed instead of the newest"},
        {"to", 0, Arg::Required, "DIR", "feed fetch: the folder the targets are written into"},
    },
    {
        {"list", nullptr, "every attached controller, one line each"},
        {"info", nullptr, "what the chosen controller reports"},
        {"flash", "FILE.mtp", "write FILE.mtp into the chosen controllers and start it"},
        {"verify", "FILE.mtp", "compare the chosen controller's flash with FILE.mtp; write nothing"},
        {"start", nullptr, "leave the bootloader for the user program (see --bootloader)"},
        {"update", nullptr, "flash each chosen controller with the feed's newest firmware for its board"},
        {"feed", nullptr, "what the feed offers per board; feed fetch TARGET...: download them, checked"},
    },
    kEpilogue.c_str()};
// With the records command and the options a flash records with.
const cmdline::Program kCli = withRecords(kCliBase);

// What the command line asked for, filled by settingsFrom() and then handed to the commands as
// const. Only run() adds to it afterwards: the session, and the machine's feed where none was
// named. json is also true whenever events is, so code that is about to print text for people need
// only test json.
struct Settings {
    bool quiet = false, verbose = false, json = false, all = false;
    std::vector<std::string> wanted;  // serials and paths, as given
    // Has three states: empty does not wait at all, INT_MAX waits for ever, and any other value is
    // a limit in milliseconds, so --wait=5 is held as 5000.
    std::optional<int> waitMs;
    // 0 stands for an option not given, which is why settingsFrom() refuses --expect=0.
    std::size_t expect = 0;  // flash --all --expect N: how many to wait for
    bool each = false, dryRun = false, bootloader = false, allowOlder = false, isolate = false;
    std::string log;
    bool events = false;                              // flash: the event stream on stdout, then the --json document
    RecordChoice record = {};                         // flash: where its records go, and the names they carry
    FeedChoice feed;                                  // update, feed: the feed and its trusted metadata
    std::optional<isp::FirmwareVersion> feedVersion;  // update --version
    std::chrono::seconds feedRefresh{60};             // flash --each --feed-refresh
    // Borrowed: the Session in run() owns it and outlives every command.
    isp_session *session = nullptr;                   // the command's own: its looks, its checks, what it holds
};

// A controller the command line chose: its entry, and the place and whole
// serial it is taken by and named by.
struct Target {
    // The entry is kept beside the controller because the JSON documents are built from it, while
    // the calls that reach the device use the place and serial in controller.
    isp_device_entry entry;
    Controller controller;
};

void printJson(const json::Object &document) { std::printf("%s\n", document.str().c_str()); }

// Says what failed at step, as text on stderr or as the JSON document;
// returns status.
int report(const Settings &s, int status, const char *step, int kind, const std::string &error,
           const json::Object &context = {}) {
    // With --json the failure goes to stdout as the command's document and stderr gets nothing.
    // The context fields appear only in that document; the text form drops them. Returning the
    // status unchanged lets a caller say the failure and leave with one return statement.
    if (s.json) printJson(jsonFailure(status, step, kind, error, context));
    else std::fprintf(stderr, "corvane-cli: %s failed: %s\n", step, error.c_str());
    return status;
}

// Takes the status, the step's name and the reason from the outcome itself, so that a failure gets
// the same exit status whichever command met it.
int report(const Settings &s, const Outcome &o, const json::Object &context = {}) {
    return report(s, tools::exitStatus(o), o.stageName(), o.kind, o.error, context);
}

// Under -v: what the library's last look passed over or had to do without.
void sayNotes(const Settings &s) {
    // The notes are extra talk for people, so they stay silent under --json even when --verbose is
    // given too.
    if (!s.verbose || s.json) return;
    const std::string notes = isp_session_last_notes(s.session);
    // Says each line of the notes by itself. For "a\nb" the first round finds the break at 1 and
    // says "a"; the second starts at 2, finds none, takes the end at 3 and says "b"; the next
    // start, 4, lies past the end. A break at the very end therefore adds no empty line.
    for (std::size_t at = 0, end; at < notes.size(); at = end + 1) {
        end = notes.find('\n', at);
        if (end == std::string::npos) end = notes.size();
        program::streams::errorLine(notes.substr(at, end - at));
    }
}

// The attached controllers; nullopt when the library could not look
// (the session's last failure says why: out of descriptors is no empty list).
std::optional<std::vector<isp_device_entry>> attached(const Settings &s) {
    // A first guess at the room needed. The call returns how many controllers there are, even when
    // they do not fit: with 11 attached it returns 11, the list grows to 11 and the loop asks
    // again. A grown list is never returned as it is, because its new entries have not been
    // filled.
    std::vector<isp_device_entry> entries(8);
    for (;;) {
        int n = isp_session_list_devices(s.session, entries.data(), static_cast<int32_t>(entries.size()));
        if (n < 0) {
            sayNotes(s);
            return std::nullopt;
        }
        if (n <= static_cast<int>(entries.size())) {
            // Cuts off the unused entries, so that callers may trust size(). With nothing attached
            // this gives an empty list, which callers treat differently from the nullopt of a look
            // that failed.
            entries.resize(static_cast<std::size_t>(std::max(0, n)));
            sayNotes(s);
            return entries;
        }
        entries.resize(static_cast<std::size_t>(n));  // more arrived meanwhile: ask again
    }
}

// The library's last call failed before any controller was asked.
Outcome lookFailed(const Settings &s) {
    // Reads the session's last failure, so it has to be called before another call on the session
    // can replace that failure. Connect is the stage because no controller has been spoken to yet.
    return {Stage::Connect, isp_session_last_reason(s.session), isp_session_last_error_code(s.session)};
}

// --expect N: waits, woken by each arrival, until N controllers are
// attached or --wait's time is up (no --wait: does not wait).
std::optional<Outcome> awaitExpected(const Settings &s) {
    using Clock = std::chrono::steady_clock;
    // Without --wait the deadline is this very moment, so the first look decides. The steady clock
    // keeps a change of the system's time from stretching or cutting the wait. INT_MAX
    // milliseconds would run out after about 24.8 days, hence the separate flag for waiting for
    // ever.
    const auto deadline = Clock::now() + std::chrono::milliseconds(s.waitMs.value_or(0));
    const bool forEver = s.waitMs == INT_MAX;
    std::vector<isp_device_entry> known;
    for (;;) {
        auto now = attached(s);
        if (!now) return lookFailed(s);
        // Kept beyond the look, because the wait further down is told what is already attached and
        // returns on a change from it.
        known = std::move(*now);
        // More than N attached is enough as well: --expect is a minimum, and choose() then looks
        // again and takes every controller it finds.
        if (known.size() >= s.expect) return std::nullopt;
        // Worked out anew in each round, so all arrivals share one limit: with --wait=10 and a
        // controller arriving after 4 seconds, the next wait gets about 6000 ms. The look comes
        // before this test, so a controller that arrives at the last moment still counts.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (!forEver && left <= 0)
            return Outcome{Stage::Connect,
                           std::to_string(known.size()) + " of the " + std::to_string(s.expect) +
                               " controllers expected attached" +
                               (s.waitMs ? " after " + std::to_string(*s.waitMs / 1000) + " s" : "") +
                               (s.waitMs ? "" : " (--wait waits for the others)"),
                           ISP_ERR_NO_DEVICE};
        if (s.verbose && !s.json)
            std::fprintf(stderr, "corvane-cli: %zu of %zu controllers attached; waiting\n", known.size(), s.expect);
        // The call needs somewhere to put the new list, but nothing here reads it. The next round
        // looks again through attached(), which also copes with more controllers than there is
        // room for.
        std::vector<isp_device_entry> changed(known.size() + 16);
        const int n = isp_session_wait_device_change(
            s.session, known.data(), static_cast<int32_t>(known.size()), changed.data(),
            static_cast<int32_t>(changed.size()),
            forEver ? INT32_MAX : static_cast<int32_t>(std::min<long long>(left, INT32_MAX)));
        // ISP_ERR_NO_DEVICE is not an error here: it leads back to the top, where a last look and
        // the deadline decide, and the message can then say how many of the controllers came. Any
        // other failure ends the wait at once.
        if (n < 0 && isp_session_last_error_code(s.session) != ISP_ERR_NO_DEVICE) return lookFailed(s);
    }
}

// Waits for each controller asked for (any, when none was named).
std::optional<Outcome> awaitControllers(const Settings &s) {
    // --expect replaces the wait for single controllers, and is looked at first because it works
    // without --wait too.
    if (s.expect) return awaitExpected(s);
    if (!s.waitMs) return std::nullopt;
    // An empty name asks the library for any controller, so with none named there is still one
    // round of the loop.
    std::vector<std::string> which = s.wanted.empty() ? std::vector<std::string>{""} : s.wanted;
    for (const auto &w : which) {
        if (s.verbose && !s.json)
            std::fprintf(stderr, "corvane-cli: waiting for %s\n", w.empty() ? "a controller" : w.c_str());
        // Each name gets the whole limit, one after the other: two serials with --wait=10 may take
        // up to 20 seconds. Controllers that are already there should cost little, so the order of
        // the names does not matter much to the total.
        const bool arrived = isp_session_wait_device(s.session, w.c_str(), *s.waitMs) == 0;
        sayNotes(s);
        if (!arrived) return lookFailed(s);
    }
    return std::nullopt;
}

// What to do when no controller is found: the next step, for people. The
// udev rule is named where it is: in one of udev's folders when installed,
// else where it comes from.
std::string noneFoundHint() {
    constexpr const char *kRule = "70-tessaro-bootloader.rules";
    std::string where;
    // The first folder that has the file wins. The order is the one in which udev lets a file in
    // one folder override a file of the same name in another, with /etc first, so the path named
    // is the rule that counts.
    for (const char *dir : {"/etc/udev/rules.d", "/run/udev/rules.d", CORVANE_UDEV_RULES_DIR, "/usr/lib/udev/rules.d",
                            "/lib/udev/rules.d"}) {
        const std::string path = std::string(dir) + "/" + kRule;
        // F_OK asks only whether the file exists, so the hint says that the rule is installed, not
        // that udev has loaded it.
        if (::access(path.c_str(), F_OK) == 0) {
            where = path;
            break;
        }
    }
    std::string hint =
        "  A controller shows only in its bootloader mode (USB 04d9:8022): hold it\n"
        "  there as you plug it in, or wait for it with 'corvane-cli --wait list'.\n";
    if (!where.empty())
        return hint + "  Access comes from the udev rule " + kRule + ", installed as\n  " + where +
               "; without it only root can open the controller.\n";
    return hint + "  Access comes from the udev rule " + kRule +
           ", which is not installed\n"
           "  here: it comes with the corvane package, and is packaging/" +
           kRule +
           "\n"
           "  in corvane's source; copy it into /etc/udev/rules.d/. Without it only\n"
           "  root can open the controller.\n";
}

// Every line ends in a line break, the last one too. refuseChoice() prints the text as it is,
// while choose() takes the last break off because report() adds its own.
std::string candidates(const Settings &s, const std::vector<isp_device_entry> &all) {
    std::string text;
    for (const auto &e : all) text += "  " + line(e, serialOf(s.session, e)) + "\n";
    return text;
}

// Refuses to guess among several controllers: says why and lists them.
int refuseChoice(const Settings &s, const std::string &why, const std::vector<isp_device_entry> &among) {
    // An ambiguous choice counts as a mistake on the command line, so it ends with the usage
    // status and not with that of a missing controller. A script gets the same list as a person
    // does, under "candidates".
    if (s.json)
        printJson(jsonFailure(cmdline::kUsageStatus, "choose", ISP_ERR_BAD_ARGUMENT, why,
                              json::Object().add("candidates", jsonList(s.session, among))));
    else std::fprintf(stderr, "corvane-cli: %s:\n%s", why.c_str(), candidates(s, among).c_str());
    return cmdline::kUsageStatus;
}

// Each entry with the place and the whole serial it is taken by.
std::vector<Target> targetsOf(const Settings &s, const std::vector<isp_device_entry> &entries) {
    // The order of the entries is kept. flashImage() relies on it, as it pairs targets,
    // controllers and results by index.
    std::vector<Target> targets;
    for (const auto &e : entries) targets.push_back({e, controllerOf(s.session, e)});
    return targets;
}

// The controllers the command line chose, or why none can be used.
std::variant<std::vector<Target>, int> choose(const Settings &s) {
    // The result is either a list with at least one controller, which is why callers may use
    // front() unasked, or the exit status of a failure that has already been reported, which
    // callers only have to return. Every path that would leave the list empty reports instead.
    if (auto o = awaitControllers(s)) return report(s, *o);
    // Looks afresh even after a wait, since the wait only says that something came. A controller
    // unplugged in between is then simply not in the list, and the checks below report it.
    auto found = attached(s);
    if (!found) return report(s, lookFailed(s));
    // Not const: returned whole, it moves into the result rather than being
    // copied (GCC 14 misreads the copy of a one-entry list as out of bounds).
    auto &all = *found;
    if (all.empty())
        return report(s, {Stage::Connect,
                          "no controller attached: hold one in its bootloader mode as you plug it in, "
                          "or add --wait to wait for it",
                          ISP_ERR_NO_DEVICE});
    // run() refuses --all together with --serial or --path wherever both could reach this point,
    // so no name is passed over here.
    if (s.all) return targetsOf(s, all);
    // With no name given, a single attached controller is taken without asking. From two on, the
    // command stops and lists them.
    if (s.wanted.empty()) {
        if (all.size() == 1) return targetsOf(s, all);
        return refuseChoice(s,
                            std::to_string(all.size()) +
                                " controllers attached; choose one with --serial or --path (or flash them all "
                                "with --all)",
                            all);
    }
    std::vector<isp_device_entry> chosen;
    // Each name has to match exactly one controller. The first name that matches none, or several,
    // ends the whole command before anything has been written, even if the other names were found.
    // Serials and paths share one list, so each name is compared with both.
    for (const auto &w : s.wanted) {
        std::vector<isp_device_entry> matches;
        for (const auto &e : all)
            if (w == serialOf(s.session, e) || w == e.where) matches.push_back(e);
        if (matches.empty()) {
            std::string why = "no controller " + w + " among those attached:\n" + candidates(s, all);
            // Drops the last line break of the list, because report() ends its message with one.
            why.pop_back();
            return report(s, {Stage::Connect, why, ISP_ERR_NO_DEVICE});
        }
        // Two controllers with one serial: taking either would be a guess.
        if (matches.size() > 1)
            return refuseChoice(
                s, std::to_string(matches.size()) + " controllers match " + w + "; choose one with --path", matches);
        const auto &it = matches.front();
        // One controller may be named twice, for instance once by its serial and once by its path.
        // It is kept once, told by its place, so that two workers never go for the same
        // controller.
        if (std::none_of(chosen.begin(), chosen.end(),
                         [&](const isp_device_entry &e) { return std::string(e.where) == it.where; }))
            chosen.push_back(it);
    }
    return targetsOf(s, chosen);
}

int list(const Settings &s) {
    // Under --wait the list appears as soon as the controllers asked for are there. list takes no
    // names, so here that means the first one to arrive.
    if (auto o = awaitControllers(s)) return report(s, *o);
    const auto found = attached(s);
    if (!found) return report(s, lookFailed(s));
    const auto &all = *found;
    if (s.json) printJson(json::Object().add("ok", true).add("controllers", jsonList(s.session, all)));
    else
        for (const auto &e : all) std::printf("%s\n", line(e, serialOf(s.session, e)).c_str());
    // An empty list is an answer, not a failure: status 0, and the next step.
    if (all.empty() && !s.json && !s.quiet)
        std::fprintf(stderr, "corvane-cli: no controller found\n%s", noneFoundHint().c_str());
    return tools::kOk;
}

int info(const Settings &s) {
    auto choice = choose(s);
    if (auto *status = std::get_if<int>(&choice)) return *status;
    // choose() returned a list, so front() exists. It is also the only entry, as run() refuses
    // --all and a second name for info. The reference stays good because choice lives until the
    // end of the function.
    const auto &target = std::get<std::vector<Target>>(choice).front().controller;
    if (s.verbose && !s.json) std::fprintf(stderr, "corvane-cli: using %s\n", name(target).c_str());
    isp_session *session = s.session;
    if (isp_session_connect_device(session, target.where.c_str(), target.serial.c_str()) != 0)
        return report(s, tools::failed(session, Stage::Connect));
    // Both answers are copied into locals that start zeroed, and the connection is closed before
    // anything is printed. A reader that is slow to take the output therefore does not keep the
    // controller busy.
    isp_device_info i{};
    isp_session_get_device_info(session, &i);
    isp_firmware_info held{};
    isp_session_get_firmware_info(session, ISP_FIRMWARE_HELD, &held);
    isp_session_disconnect_bootloader(session);
    const std::string &serial = target.serial;
    if (s.json) {
        printJson(
            json::Object().add("ok", true).add("controller", jsonInfo(i, serial).add("firmware", jsonFirmware(held))));
    } else {
        std::printf(
            "controller %s at %s%s\n  protocol %d, bootloader %d\n  %d pages of %d bytes for the application, "
            "flash %d bytes\n  verified application: %s\n",
            serial.empty() ? "(no serial)" : serial.c_str(), i.where, i.emulated ? " (emulated)" : "",
            i.protocol_version, i.bootloader_version, i.app_pages, i.page_size, i.flash_size,
            i.app_valid ? "yes" : "no");
        // When says is 0 the controller did not tell its board or version, so those fields carry
        // no meaning and are not printed.
        if (held.says) std::printf("  board %d, application version %s\n", held.board, heldVersionText(held).c_str());
        else std::printf("  board and application version: not said (a controller of protocol 1)\n");
    }
    return tools::kOk;
}

// Progress of the one controller flashed in this process, on stderr.
class StageView {
public:
    // At most one of bar and lines is on. A terminal gets a bar that is redrawn in place, a pipe
    // or file gets one line per finished stage, and --quiet or --json turns both off. verbose_
    // does not depend on --quiet, so the timings still appear when both options are given.
    StageView(const Settings &s)
        : bar_(!s.quiet && !s.json && isatty(STDERR_FILENO)),
          lines_(!s.quiet && !s.json && !bar_),
          verbose_(s.verbose && !s.json) {}
    // Ends a bar that was cut short, so an error after 40 percent starts on its own line. This is
    // why callers let the view go out of scope before they print their result.
    ~StageView() { end(); }

    void operator()(const char *stage, int percent) {
        // Compares text, not pointers, so the caller may pass the same name from different
        // buffers. A new name closes the bar of the stage before it, and without a "done" line if
        // that stage had not reached 100.
        if (stage_ != stage) {
            end();
            stage_ = stage;
            started_ = std::chrono::steady_clock::now();
        }
        if (bar_) {
            // The carriage return goes back to the start of the line, so each call draws over the
            // last bar. Padding the name to 8 columns keeps the bar in one place for names up to
            // that length.
            std::fprintf(stderr, "\r%-8s %s", stage, progressBar(percent).c_str());
            drawn_ = true;
        }
        // Only 100 finishes a stage. The name is then cleared, so that a stage of the same name
        // coming later counts as a new one and gets its own start time.
        if (percent == 100) {
            end();
            if (lines_) std::fprintf(stderr, "%s: done\n", stage);
            if (verbose_)
                std::fprintf(
                    stderr, "corvane-cli: %s took %.0f ms\n", stage,
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started_).count());
            stage_.clear();
        }
    }

    // Ends a bar's line, so that what follows starts on a line of its own.
    void end() {
        // Does nothing unless a bar is on the line, so a finished stage, a change of stage and the
        // destructor can all call it without leaving blank lines.
        if (drawn_) std::fputc('\n', stderr);
        drawn_ = false;
    }

private:
    // Members are initialised in the order they are declared, and lines_ is worked out from bar_,
    // so bar_ has to stay in front of it.
    bool bar_, lines_, verbose_, drawn_ = false;
    std::string stage_;
    std::chrono::steady_clock::time_point started_;
};

// `held`: what the controller held before, as it said.
json::Object resultJson(const Target &t, const Outcome &o, const std::optional<isp_firmware_info> &held) {
    json::Object r;
    // An empty optional gives an empty value here, which tells a controller that was never reached
    // from one that answered without saying its version.
    r.add("controller_firmware", held ? json::Value(jsonFirmware(*held)) : json::Value())
        .add("controller", jsonEntry(t.entry, t.controller.serial))
        .add("ok", o.ok());
    addOutcome(r, o);
    return r;
}

// flash --dry-run: every check of a flash, on each chosen controller; nothing erased.
int dryRun(const Settings &s, const std::string &file, const tools::RunImage &run, const std::vector<Target> &targets,
           Recording &recording) {
    isp_image_info image{};
    isp_session_get_image_info(s.session, &image);
    // Takes the highest status met. Every controller is checked even after one has failed, so a
    // single dry run shows all the problems.
    int worst = 0;
    json::Array results;
    for (const auto &target : targets) {
        const Controller &t = target.controller;
        isp_firmware_info held{};
        // Started before the check, so that the record can carry how long the check took.
        const records::StageClock clock;
        const Outcome o = checkController(s.session, t, &held);
        // An outcome still at Connect means the controller was never asked, so held has only its
        // zeros. The record and the document then get no firmware at all rather than a made-up
        // board 0.
        const bool asked = o.stage != Stage::Connect;
        const auto record = recording.recordOf(t, o, asked ? std::optional(held) : std::nullopt, clock, true);
        // A record that could not be written raises the status as well, so a controller that
        // passed its check can still end the command with a failure.
        worst = std::max({worst, tools::exitStatus(o), recording.write(record).status});
        results.emplace_back(resultJson(target, o, asked ? std::optional(held) : std::nullopt));
        if (s.json) continue;
        if (s.verbose && asked && !held.says)
            std::fprintf(stderr, "corvane-cli: %s: %s: neither board nor version checked\n", name(t).c_str(),
                         firmwareText(held).c_str());
        if (!o.ok())
            std::fprintf(stderr, "corvane-cli: %s: %s failed: %s\n", name(t).c_str(), o.stageName(), o.error.c_str());
        else if (!s.quiet)
            std::printf(
                "%s: would erase %d pages, program %d bytes of %s (%s) over %s, verify and start; nothing "
                "written\n",
                name(t).c_str(), ISP_APP_PAGES, image.image_size, file.c_str(), firmwareText(run.firmware()).c_str(),
                held.says ? ("version " + heldVersionText(held) + " on board " + std::to_string(held.board)).c_str()
                          : "an application of unsaid version (protocol 1)");
    }
    if (s.json)
        printJson(json::Object()
                      .add("ok", worst == 0)
                      .add("status", worst)
                      .add("dry_run", true)
                      .addText("file", file)
                      .add("image_size", image.image_size)
                      .add("pages", image.page_count)
                      .add("results", results)
                      .add("file_firmware", jsonFirmware(run.firmware())));
    return worst;
}

// The file read, sealed and checked, held by the command's session; else
// the failure said (as report() says it) and its status.
std::variant<tools::RunImage, int> takeImage(const Settings &s, const std::string &file) {
    // Hands back either the image or the exit status of a failure that has already been said, the
    // same pattern as choose(). The caller has to keep the image alive for as long as the session
    // or its descriptor is in use.
    auto taken = tools::RunImage::take(s.session, file);
    if (const auto *o = std::get_if<Outcome>(&taken)) {
        sayNotes(s);  // what the trusted-key folders held that is no key
        return report(s, *o, json::Object().addText("file", file));
    }
    // The move has to be spelled out: return moves a local named by itself, but this expression
    // names a part held inside one and would ask for a copy.
    return std::move(std::get<tools::RunImage>(taken));
}

int verify(const Settings &s, const std::string &file) {
    // The file comes before the controller, so that a bad file is refused at once instead of after
    // a wait for something to be plugged in.
    auto taken = takeImage(s, file);
    if (auto *status = std::get_if<int>(&taken)) return *status;
    const auto &image = std::get<tools::RunImage>(taken);
    auto choice = choose(s);
    if (auto *status = std::get_if<int>(&choice)) return *status;
    const auto chosen = std::get<std::vector<Target>>(choice).front();
    const Controller &target = chosen.controller;
    // From here on a stop signal is caught rather than ending the process in the middle of a
    // comparison, so the command still gets to report an outcome.
    tools::catchStopSignals();
    Outcome o;
    isp_firmware_info held{};
    {
        // The block ends the view before anything is printed, which closes an unfinished bar.
        // std::ref is needed because the view has state: a copy would remember its own stage and
        // bar, and this one would not know that a line was left open.
        StageView view(s);
        o = tools::verifyController(s.session, target, std::ref(view), &held);
    }
    // There are three answers. 0 means the flash holds the image and kDiffers that it does not;
    // both are results, printed on stdout and silenced by --quiet. Any other status is a failure
    // to find out, which goes to stderr even under --quiet.
    const int status = tools::verifyStatus(o);
    const std::string versions =
        " (file " + firmwareText(image.firmware()) + "; controller " + firmwareText(held) + ")";
    if (s.json) {
        json::Object doc;
        doc.add("ok", status == 0).addText("file", file).add("controller", jsonEntry(chosen.entry, target.serial));
        // What was compared: the image, as info names its hash, and the file it came in.
        doc.add("file_firmware", jsonFirmware(image.firmware()))
            .add("file_sha256", tools::factsOf(file, image.facts()).fileSha256)
            .add("image_sha256", image.sha256())
            .add("controller_firmware", o.stage == Stage::Connect ? json::Value() : json::Value(jsonFirmware(held)));
        // Only a finished comparison gives true or false. After a failure the field is null, so a
        // script cannot take "could not tell" for "differs".
        if (status == 0 || status == tools::kDiffers) doc.add("holds_image", status == 0);
        else doc.addNull("holds_image");
        addOutcome(doc, o, status);
        printJson(doc);
    } else if (status == 0) {
        if (!s.quiet) std::printf("%s holds %s%s\n", name(target).c_str(), file.c_str(), versions.c_str());
    } else if (status == tools::kDiffers) {
        if (!s.quiet)
            std::printf("%s does not hold %s%s: %s\n", name(target).c_str(), file.c_str(), versions.c_str(),
                        o.error.c_str());
    } else {
        std::fprintf(stderr, "corvane-cli: %s failed: %s\n", o.stageName(), o.error.c_str());
    }
    return status;
}

int start(const Settings &s) {
    auto choice = choose(s);
    if (auto *status = std::get_if<int>(&choice)) return *status;
    const auto chosen = std::get<std::vector<Target>>(choice).front();
    const Controller &target = chosen.controller;
    const Outcome o =
        tools::startController(s.session, target, s.bootloader ? ISP_START_BOOTLOADER : ISP_START_APPLICATION);
    // Built before the outcome is tested, so the document names the controller whether the start
    // worked or failed.
    const auto controller = json::Object().add("controller", jsonEntry(chosen.entry, target.serial));
    if (!o.ok()) return report(s, o, controller);
    const char *into = s.bootloader ? "bootloader" : "application";
    if (s.json) printJson(json::Object().add("ok", true).add("started", into).append(controller));
    else if (!s.quiet)
        std::printf(s.bootloader ? "restarted %s into its bootloader\n" : "started the user program of %s\n",
                    name(target).c_str());
    return tools::kOk;
}

// The image, held by the command's session, written into targets: file
// names it in what is said and recorded.
int flashImage(const Settings &s, const std::string &file, const tools::RunImage &image,
               const std::vector<Target> &targets) {
    const auto fileField = json::Object().addText("file", file);
    // Read once here, since both the lines for people and the final document need it.
    const isp_firmware_info incoming = image.firmware();
    // Opened before any controller is touched: a place that cannot take a
    // record stops the flash before it starts.
    auto opened = Recording::open(s.record, tools::factsOf(file, image.facts()));
    if (auto *e = std::get_if<records::Error>(&opened))
        return report(s, kLogFailed, "record", ISP_ERR_NONE, e->text(), fileField);
    auto &recording = std::get<Recording>(opened);
    // A dry run leaves only after the recording has been opened, so it finds a record folder that
    // cannot be used just as a real flash would.
    if (s.dryRun) return dryRun(s, file, image, targets, recording);
    // Has the same order as targets, and the results are read by the same index, so chosen[i],
    // targets[i] and results[i] all speak of one controller.
    std::vector<Controller> chosen;
    for (const auto &t : targets) chosen.push_back(t.controller);
    // From the first word about the flash on, nothing it writes may end the
    // process half way: a stop signal or a reader gone aborts it cleanly.
    tools::catchStopSignals();
    const bool talk = !s.quiet && !s.json;
    if (talk)
        for (const auto &c : chosen) program::streams::errorLine("flashing " + name(c));
    // What each controller holds, as the connection that flashes it found it
    // (the flash changes it): said as it is taken, kept for the document.
    const auto sayHeld = [&](std::size_t i, const isp_firmware_info &held) {
        if (!talk) return;
        // With several controllers each line needs the name. With one, the name has just been
        // printed by the "flashing" line, and the text is only indented under it.
        const std::string who = chosen.size() > 1 ? name(chosen[i]) + ": " : "  ";
        program::streams::errorLine(who + "file: " + firmwareText(incoming) + "; controller: " + firmwareText(held));
        if (s.verbose && !held.says)
            program::streams::errorLine(who + "neither board nor version checked: the controller does not say");
    };

    std::vector<tools::GangResult> results;
    // One controller is shown by a StageView in this process, with the gang's own bars and lines
    // switched off so that nothing is drawn twice. Several go through the gang's view, which can
    // show them side by side.
    if (chosen.size() == 1) {
        StageView stages(s);
        tools::GangView view{false, false, s.events, std::ref(stages), sayHeld};
        // The view, the image's descriptor and the recording are only lent to flashAll(). All
        // three outlive the call because they belong to this function or its caller.
        results = tools::flashAll(image.fd(), chosen, view, {s.allowOlder, s.isolate, &recording});
    } else {
        // Lines as the workers take their controllers, unless bars are drawn:
        // then once the bars are done.
        const bool bars = talk && isatty(STDERR_FILENO);
        // The taken callback stays empty while bars are drawn, since a line in between would tear
        // them. The same lines follow after the call, and only for controllers that got as far as
        // saying what they hold.
        tools::GangView view{bars, talk && !bars, s.events, nullptr, nullptr};
        if (!bars) view.taken = sayHeld;
        results = tools::flashAll(image.fd(), chosen, view, {s.allowOlder, s.isolate, &recording});
        if (bars)
            for (std::size_t i = 0; i < results.size(); ++i)
                if (results[i].held) sayHeld(i, *results[i].held);
    }

    // Each controller's record was committed before it was reported done.
    int worst = recording.status();
    json::Array documents;
    for (std::size_t i = 0; i < chosen.size(); ++i) {
        const auto &o = results[i].outcome;
        // The highest status wins, and the count starts from the recording's own: three
        // controllers flashed with status 0 and one record lost still end with the status of the
        // lost record.
        worst = std::max(worst, tools::exitStatus(o));
        // Its record first: the outcome stays the document's last members.
        documents.emplace_back(
            json::Object()
                .add("record_id", results[i].recordId.empty() ? json::Value() : json::Value(results[i].recordId))
                .append(resultJson(targets[i], o, results[i].held)));
        // Under --json nothing is printed per controller here, so that stdout ends with one whole
        // document.
        if (s.json) continue;
        const std::string who = chosen.size() > 1 ? name(chosen[i]) + ": " : "";
        if (!o.ok())
            std::fprintf(stderr, "corvane-cli: %s%s failed: %s\n", who.c_str(), o.stageName(), o.error.c_str());
        else if (!s.quiet)
            std::printf("%sflashed %s; the controller has left its bootloader and started its new program\n",
                        who.c_str(), file.c_str());
    }
    if (s.json)
        printJson(json::Object()
                      .add("ok", worst == 0)
                      .add("status", worst)
                      .append(fileField)
                      .add("results", std::move(documents))
                      .add("file_firmware", jsonFirmware(incoming))
                      .add("file_sha256", recording.facts().fileSha256)
                      .add("image_sha256", image.sha256()));
    return worst;
}

int flash(const Settings &s, const std::string &file) {
    // Read, sealed and checked once here: a bad file is one error, not one
    // per controller, and what was checked is what every controller gets.
    auto taken = takeImage(s, file);
    if (auto *status = std::get_if<int>(&taken)) return *status;
    const auto &image = std::get<tools::RunImage>(taken);
    // Comes after the image, so that an unreadable or refused file is reported without waiting for
    // a controller first.
    auto choice = choose(s);
    if (auto *status = std::get_if<int>(&choice)) return *status;
    return flashImage(s, file, image, std::get<std::vector<Target>>(choice));
}

// flash --each: the station, flashing the file given (read, sealed and
// checked here once, as for flash) or, following a feed (--feed), the
// feed's newest release from the file or from the feed's first release on.
int station(const Settings &s, const std::string &file, bool followFeed) {
    // Empty only for a station that follows a feed and was given no file; the feed's first release
    // then takes its place.
    std::optional<tools::RunImage> image;
    // Without a feed even an empty name goes to takeImage(), which makes it an ordinary file error
    // instead of a station with nothing to flash.
    if (!file.empty() || !followFeed) {
        auto taken = takeImage(s, file);
        if (auto *status = std::get_if<int>(&taken)) return *status;
        image.emplace(std::move(std::get<tools::RunImage>(taken)));
        if (!s.quiet && !s.json) program::streams::errorLine(file + ": " + firmwareText(image->firmware()));
    }
    tools::StationSettings settings;
    settings.file = file;
    settings.logPath = s.log;
    settings.json = s.json;
    settings.quiet = s.quiet;
    settings.verbose = s.verbose;
    settings.events = s.events;
    settings.allowOlder = s.allowOlder;
    settings.record = s.record;
    if (image) {
        // Only the descriptor's number is passed on. It stays open because image lives until
        // runStation() has returned.
        settings.image = image->fd();
        settings.imageSha256 = image->sha256();
        settings.firmware = image->firmware();
        settings.facts = image->facts();
    }
    // Left unset without a feed, so the station knows that the file given is all it has.
    if (followFeed) settings.feed = s.feed;
    settings.feedRefresh = s.feedRefresh;
    return tools::runStation(settings);
}

// update: each chosen controller given the feed's newest for its board
// (or --version's), through the one flash path; one that holds it already
// is left as it is.
int update(const Settings &s) {
    // Opened before the controllers are looked for, so a feed that cannot be used ends the command
    // without a wait.
    auto opened = tools::openFeed(s.feed);
    if (auto *why = std::get_if<std::string>(&opened)) return report(s, {Stage::Load, *why, ISP_ERR_BAD_FILE});
    const auto &feed = *std::get<std::unique_ptr<isp::feed::Client>>(opened);
    auto choice = choose(s);
    if (auto *status = std::get_if<int>(&choice)) return *status;
    // One controller's failure is reported and kept in the highest status, and the loop goes on
    // with the next. The controllers are handled one after the other, and under --json each of
    // them prints a document of its own.
    int worst = 0;
    for (const auto &target : std::get<std::vector<Target>>(choice)) {
        const Controller &c = target.controller;
        // Connects only to learn the board and version held, and lets go again before the
        // download. The controller is not kept busy while the feed answers, and flashImage() makes
        // its own connection later.
        if (isp_session_connect_device(s.session, c.where.c_str(), c.serial.c_str()) != 0) {
            worst = std::max(worst, report(s, tools::failed(s.session, Stage::Connect)));
            continue;
        }
        isp_firmware_info held{};
        isp_session_get_firmware_info(s.session, ISP_FIRMWARE_HELD, &held);
        isp_session_disconnect_bootloader(s.session);
        // Gives one of three things: a text saying why nothing fits, the mark that the controller
        // is up to date, or the target to fetch. The first two have to be dealt with before
        // std::get may ask for the third.
        const auto offer = tools::offerTo(feed, held, s.feedVersion, s.allowOlder);
        if (auto *why = std::get_if<std::string>(&offer)) {
            worst = std::max(worst, report(s, {Stage::Load, name(c) + ": " + *why, ISP_ERR_WRONG_BOARD}));
            continue;
        }
        if (std::holds_alternative<isp::feed::UpToDate>(offer)) {
            if (s.json)
                printJson(json::Object()
                              .add("ok", true)
                              .add("controller", jsonEntry(target.entry, c.serial))
                              .add("up_to_date", true)
                              .add("controller_firmware", jsonFirmware(held)));
            else if (!s.quiet)
                std::printf("%s: already up to date (%s)\n", name(c).c_str(), firmwareText(held).c_str());
            continue;
        }
        const auto &chosen = std::get<isp::feed::Target>(offer);
        // Fetched anew for each controller, as each may be offered a different target.
        auto bytes = feed.fetchTarget(chosen);
        if (auto *refused = std::get_if<isp::feed::Refusal>(&bytes)) {
            worst = std::max(worst, report(s, {Stage::Load, refused->text(), ISP_ERR_BAD_FILE}));
            continue;
        }
        // The downloaded bytes go through the same RunImage checks as a file from disk. The
        // target's name stands in for the file's in messages and records.
        auto taken = tools::RunImage::take(s.session, std::get<std::vector<std::uint8_t>>(bytes), chosen.name);
        if (const auto *o = std::get_if<Outcome>(&taken)) {
            sayNotes(s);
            worst = std::max(worst, report(s, *o, json::Object().addText("file", chosen.name)));
            continue;
        }
        // The list has one entry, so flashImage() works as it does for a single controller, with
        // its own recording and its own view of the stages.
        worst = std::max(worst, flashImage(s, chosen.name, std::get<tools::RunImage>(taken), {target}));
    }
    return worst;
}

// usageError() does not come back. That is why a value can be used right after the test that
// refuses a bad one, as the count of --expect is, without an else.
Settings settingsFrom(const cmdline::Parsed &args) {
    Settings s;
    s.quiet = args.has("quiet");
    s.verbose = args.has("verbose");
    s.json = args.has("json");
    s.all = args.has("all");

    // Goes through all options as given, because last() would keep only one of several --serial or
    // --path options.
    for (const auto &g : args.options) {
        if (g.name != "serial" && g.name != "path") continue;
        // An empty name would mean "any controller" to the wait in awaitControllers(), so a script
        // whose variable is unset must be stopped here.
        if (g.value->empty()) cmdline::usageError(kCli, "--" + g.name + " is empty");
        s.wanted.push_back(*g.value);
    }
    s.each = args.has("each");
    s.events = args.has("events");
    s.json = s.json || s.events;  // the stream ends with the --json document
    s.dryRun = args.has("dry-run");
    s.allowOlder = args.has("allow-older");
    s.isolate = args.has("isolate");
    if (auto n = args.last("expect")) {
        // kAtOnce is the upper limit because the controllers waited for are then all flashed
        // together.
        const auto count = cmdline::unsignedNumber(*n, Supervisor::kAtOnce);
        if (!count || *count == 0)
            cmdline::usageError(kCli, "--expect=" + *n + ": not a number of controllers from 1 to " +
                                          std::to_string(Supervisor::kAtOnce));
        s.expect = static_cast<std::size_t>(*count);
    }
    s.bootloader = args.has("bootloader");
    // An empty feed option is one not given: the service's empty settings.
    const auto feedOption = [&](const char *name) {
        auto value = args.last(name);
        return value && value->empty() ? std::nullopt : value;
    };
    // Filled by position: the order has to be that of the members of FeedChoice. The six values
    // have the same type, so two that changed places would still compile.
    s.feed = {feedOption("feed"),       feedOption("feed-metadata"), feedOption("feed-targets"),
              feedOption("feed-state"), feedOption("feed-root"),     feedOption("feed-ca")};
    if (auto v = args.last("version")) {
        s.feedVersion = isp::parseVersion(*v);
        if (!s.feedVersion) cmdline::usageError(kCli, "--version " + *v + ": not a version X.Y.Z (each part 0..65535)");
    }
    // An empty text stands both for no --log and for --log with an empty name; run() tells the two
    // apart by asking args.has().
    s.log = args.last("log").value_or("");
    // An empty value counts as not given and leaves the 60 seconds in place. 0 is accepted and
    // differs from that: it is a real age limit.
    if (auto refresh = args.last("feed-refresh"); refresh && !refresh->empty()) {
        auto n = cmdline::unsignedNumber(*refresh, 86400);
        if (!n) cmdline::usageError(kCli, "--feed-refresh " + *refresh + ": not a number of seconds (0..86400)");
        s.feedRefresh = std::chrono::seconds(*n);
    }
    s.record = recordChoice(args);
    if (args.has("wait")) {
        auto seconds = args.last("wait");
        if (!seconds) {
            // --wait without a number. A number can never produce this value: the largest accepted
            // is INT_MAX / 1000 = 2147483 seconds, which makes 2147483000 ms, just below INT_MAX
            // at 2147483647. The same limit keeps the multiplication by 1000 from overflowing an
            // int.
            s.waitMs = INT_MAX;
        } else if (auto n = cmdline::unsignedNumber(*seconds, INT_MAX / 1000)) {
            s.waitMs = static_cast<int>(*n * 1000);
        } else if (cmdline::unsignedNumber(*seconds, UINT64_MAX)) {
            // The text is read a second time with the widest limit only to choose the message:
            // 3000000 is a number but too large, while "abc" is no number at all.
            cmdline::usageError(kCli, "--wait=" + *seconds + ": out of range (at most " +
                                          std::to_string(INT_MAX / 1000) + " seconds; --wait alone waits for ever)");
        } else {
            cmdline::usageError(kCli, "--wait=" + *seconds + ": not a number of seconds");
        }
    }
    return s;
}

}  // namespace

int run(int argc, char **argv) {
    auto args = cmdline::parse(kCli, argc, argv);
    // Held here so that it outlives the command; Settings gets only the bare pointer.
    const Session session = openSession();
    Settings s = settingsFrom(args);
    s.session = session.get();
    if (args.operands.empty()) cmdline::usageError(kCli, "no command given (list, info, flash, verify or start)");
    const std::string command = args.operands[0];
    // Counts what follows the command, so "flash a.mtp" gives 1 and the file is args.operands[1].
    const std::size_t operands = args.operands.size() - 1;
    checkRecordOptions(kCli, args, command);
    // Leaves before the checks below, which concern commands that deal with controllers or a feed.
    if (command == "records") return recordsCommand(kCli, args);
    if (s.each && command != "flash") cmdline::usageError(kCli, "--each is for flash");
    // Refuses --log without --each, and also --log with an empty name. An empty name gets its own
    // message, whether or not --each was given.
    if (args.has("log") && (!s.each || s.log.empty()))
        cmdline::usageError(kCli, s.log.empty() ? "--log is empty" : "--log is for flash --each");
    if (s.dryRun && command != "flash") cmdline::usageError(kCli, "--dry-run is for flash");
    if (s.events && command != "flash") cmdline::usageError(kCli, "--events is for flash");
    if (s.allowOlder && command != "flash" && command != "update")
        cmdline::usageError(kCli, "--allow-older is for flash and update");
    // flash counts as a feed command only with --each; a plain flash always names its file.
    const bool feedCommand = command == "update" || command == "feed" || (command == "flash" && s.each);
    for (const char *option : {"feed", "feed-root", "feed-metadata", "feed-targets", "feed-state", "feed-ca"})
        if (args.has(option) && !feedCommand)
            cmdline::usageError(kCli, std::string("--") + option + " is for update, feed and flash --each");
    // The machine's feed where none is named: for update, feed, and a station given no file.
    if (command == "update" || command == "feed" || (command == "flash" && s.each && operands == 0))
        if (auto why = tools::useMachineFeed(s.feed)) return report(s, {Stage::Load, *why, ISP_ERR_BAD_FILE});
    // Has to come after useMachineFeed(), since a station given no file may get its feed there. It
    // also implies --each: a plain flash with a feed option has been refused above, and the
    // machine's feed is asked for only with --each.
    const bool stationFeed = command == "flash" && (s.feed.url || s.feed.metadataUrl);
    // An empty --feed-refresh passes here because settingsFrom() has treated it as not given.
    if (args.has("feed-refresh") && !args.last("feed-refresh")->empty() && !stationFeed)
        cmdline::usageError(kCli, "--feed-refresh is for flash --each --feed");
    if (s.feedVersion && command != "update") cmdline::usageError(kCli, "--version X.Y.Z is for update");
    if (args.has("to") && command != "feed") cmdline::usageError(kCli, "--to is for feed fetch");
    if (s.isolate && command != "flash") cmdline::usageError(kCli, "--isolate is for flash");
    // --expect only makes sense for one flash of everything attached; a station takes controllers
    // as they come and has no number to wait for.
    if (s.expect && (command != "flash" || !s.all || s.each)) cmdline::usageError(kCli, "--expect is for flash --all");
    // The library checks every file against the controller before it erases.
    isp_session_allow_older(s.session, s.allowOlder);
    if (s.bootloader && command != "start") cmdline::usageError(kCli, "--bootloader is for start");
    if (command == "list") {
        if (operands) cmdline::usageError(kCli, "list takes no file");
        // A name or --all would suggest that the list can be narrowed, so they are refused rather
        // than passed over.
        if (!s.wanted.empty() || s.all)
            cmdline::usageError(kCli, "list shows every controller: no --serial, --path or --all");
        return list(s);
    }
    if (command == "info") {
        if (operands) cmdline::usageError(kCli, "info takes no file");
        if (s.all || s.wanted.size() > 1)
            cmdline::usageError(kCli, "info shows one controller: no --all, one --serial or --path");
        return info(s);
    }
    if (command == "flash") {
        // The service's empty FIRMWARE beside a feed is no file.
        const bool file = operands == 1 && !(stationFeed && args.operands[1].empty());
        // One operand is accepted with or without a feed, even an empty one beside a feed. None at
        // all is accepted only when a feed can supply the firmware.
        if (operands != 1 && !(stationFeed && operands == 0))
            cmdline::usageError(
                kCli, stationFeed ? "flash --each --feed takes one FILE.mtp or none" : "flash takes one FILE.mtp");
        if (s.all && !s.wanted.empty()) cmdline::usageError(kCli, "--all or --serial/--path, not both");
        // A station decides for itself when to wait and which controllers to take, so options that
        // choose or wait are refused instead of being silently without effect.
        if (s.each && (s.all || !s.wanted.empty() || s.waitMs || s.dryRun))
            cmdline::usageError(kCli,
                                "--each takes every controller that comes: no --serial, --path, --all, "
                                "--wait or --dry-run");
        // An empty name tells station() that there is no file.
        if (s.each) return station(s, file ? args.operands[1] : "", stationFeed);
        // args.operands[1] exists here: a flash without an operand is let through only with a
        // feed, a feed implies --each, and --each has returned one line above.
        return flash(s, args.operands[1]);
    }
    if (command == "update") {
        if (operands) cmdline::usageError(kCli, "update takes no file: the feed names it");
        if (s.all && !s.wanted.empty()) cmdline::usageError(kCli, "--all or --serial/--path, not both");
        return update(s);
    }
    if (command == "feed") {
        // The word "fetch" counts as an operand, so "feed fetch a b" has three, and the targets
        // start at args.operands[2]. Fewer than two means that no target was named.
        const bool fetching = operands && args.operands[1] == "fetch";
        if (operands && !fetching) cmdline::usageError(kCli, "feed takes nothing, or fetch TARGET...");
        if (fetching && (operands < 2 || !args.has("to")))
            cmdline::usageError(kCli, "feed fetch needs TARGET... and --to DIR");
        if (!fetching && args.has("to")) cmdline::usageError(kCli, "--to is for feed fetch");
        // Opened only once the command line has been found whole, so a mistake in it is reported
        // without reaching for the feed.
        auto opened = tools::openFeed(s.feed);
        if (auto *why = std::get_if<std::string>(&opened)) return report(s, {Stage::Load, *why, ISP_ERR_BAD_FILE});
        const auto &feed = *std::get<std::unique_ptr<isp::feed::Client>>(opened);
        if (!fetching) return tools::showFeed(feed, s.json);
        // The check above has made sure that --to was given, so last("to") holds a value.
        return tools::fetchTargets(feed, {args.operands.begin() + 2, args.operands.end()}, *args.last("to"), s.quiet);
    }
    if (command == "verify" || command == "start") {
        if (command == "verify" && operands != 1) cmdline::usageError(kCli, "verify takes one FILE.mtp");
        if (command == "start" && operands) cmdline::usageError(kCli, "start takes no file");
        // Two names are refused here although choose() could handle them, since verify() and
        // start() use only the first controller and would pass over the second without a word.
        if (s.all || s.wanted.size() > 1)
            cmdline::usageError(kCli, command + " is for one controller: no --all, one --serial or --path");
        return command == "verify" ? verify(s, args.operands[1]) : start(s);
    }
    // Needs no return after it, because usageError() does not come back.
    cmdline::usageError(kCli, "unknown command " + command);
}

}  // namespace tools

int main(int argc, char **argv) {
    // Comes before the streams and the command line are set up: the program also runs as its own
    // worker process, and a worker's arguments are not among those that kCli knows. An empty
    // result means this is an ordinary run.
    if (auto status = tools::runWorker(argc, argv)) return *status;
    program::streams::start("corvane-cli");
    // finish() gets the command's status and has the last word, so what it returns is the exit
    // status and not directly what run() returned.
    return program::streams::finish(tools::run(argc, argv));
}
