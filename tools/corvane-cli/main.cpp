// corvane-cli: lists, shows and flashes Tessaro controllers from a terminal
// or a script, over the library's public calls.
#include <chrono>
#include <climits>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "ispdll.h"
#include "program/command_line.h"
#include "program/streams.h"
#include "tools/corvane-cli/commands.h"
#include "tools/corvane-cli/machine_feed.h"
#include "tools/corvane-cli/output.h"
#include "tools/corvane-cli/records_command.h"
#include "tools/corvane-cli/settings.h"
#include "tools/run/exit_status.h"
#include "tools/run/owned_session.h"
#include "tools/run/supervisor.h"
#include "tools/run/worker_process.h"

namespace tools::cli {
namespace {

namespace cmdline = program::cmdline;

using Option = cmdline::Option;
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
// Kept by hand, unlike the exit statuses, which exitStatusHelp() writes: a reason whose name
// changes in isp_error_name() needs its line changed here as well.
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
// Has to stand before kCliBase, which takes its c_str(): objects at namespace scope in one file
// are initialised in the order they are defined, so a later place would hand over the text of a
// string not yet built.
const std::string kEpilogue = std::string(kStationHelp) + exitStatusHelp() + "\n" + kReasonsHelp;

// An option row gives the long name, the short letter (0 for none), whether it takes an argument,
// the argument's name in the help and the help text. settingsFrom and run look options up by these
// long names as plain strings, so a renamed row still compiles while the lookups go on asking for
// the old name. Parsing and usage errors go through kCli, not through this base.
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

// Judges the values themselves, their form and range; whether an option suits the command is left
// to run, which also sets the session afterwards. The lines after a usageError use the value it
// complained about without testing it again, so they count on usageError not returning.
Settings settingsFrom(const cmdline::Parsed &args) {
    Settings s;
    s.quiet = args.has("quiet");
    s.verbose = args.has("verbose");
    s.json = args.has("json");
    s.all = args.has("all");

    for (const auto &g : args.options) {
        // --serial and --path end up in one list, in the order given, and the list no longer tells
        // which option a name came from. Both require an argument, which is why value is read
        // without a test.
        if (g.name != "serial" && g.name != "path") continue;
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
        // The second argument is the highest number taken. Zero parses as a number, so it needs a
        // test of its own.
        const auto count = cmdline::unsignedNumber(*n, Supervisor::kAtOnce);
        if (!count || *count == 0)
            cmdline::usageError(kCli, "--expect=" + *n + ": not a number of controllers from 1 to " +
                                          std::to_string(Supervisor::kAtOnce));
        s.expect = static_cast<std::size_t>(*count);
    }
    s.bootloader = args.has("bootloader");
    // An empty feed option is one not given: the service's empty settings.
    const auto feedOption = [&](const char *name) {
        // The last use of an option counts, even an empty one: --feed A --feed= ends as not given.
        auto value = args.last(name);
        return value && value->empty() ? std::nullopt : value;
    };
    // These go in by position, and the order is not that of the option table: state comes before
    // root here. All six have one type, so a swap would compile and send a folder where a file is
    // meant.
    s.feed = {feedOption("feed"),       feedOption("feed-metadata"), feedOption("feed-targets"),
              feedOption("feed-state"), feedOption("feed-root"),     feedOption("feed-ca")};
    if (auto refresh = args.last("feed-refresh"); refresh && !refresh->empty()) {
        // Zero is accepted here, unlike for --expect. An empty value skips this block and leaves
        // feedRefresh as Settings made it.
        auto n = cmdline::unsignedNumber(*refresh, 86400);
        if (!n) cmdline::usageError(kCli, "--feed-refresh " + *refresh + ": not a number of seconds (0..86400)");
        s.feedRefresh = std::chrono::seconds(*n);
    }
    if (auto v = args.last("version")) {
        s.feedVersion = isp::parseVersion(*v);
        if (!s.feedVersion) cmdline::usageError(kCli, "--version " + *v + ": not a version X.Y.Z (each part 0..65535)");
    }
    // An absent --log and an empty one both end as an empty string; run tells them apart with
    // args.has("log").
    s.log = args.last("log").value_or("");
    s.record = recordChoice(args);
    // Without --wait, waitMs stays untouched; --wait alone has no value and gives INT_MAX, which
    // stands for ever; --wait=5 gives 5000.
    if (args.has("wait")) {
        auto seconds = args.last("wait");
        if (!seconds) {
            s.waitMs = INT_MAX;
        } else if (auto n = cmdline::unsignedNumber(*seconds, INT_MAX / 1000)) {
            // The limit INT_MAX / 1000 keeps the product within an int: with 32 bits it is
            // 2147483, and 2147483 * 1000 = 2147483000 is still below 2147483647.
            s.waitMs = static_cast<int>(*n * 1000);
        } else if (cmdline::unsignedNumber(*seconds, UINT64_MAX)) {
            // The second parse, up to UINT64_MAX, only picks the message: 2147484 is a number but
            // too many seconds, so it is called out of range, while 'soon' falls through to the
            // last branch.
            cmdline::usageError(kCli, "--wait=" + *seconds + ": out of range (at most " +
                                          std::to_string(INT_MAX / 1000) + " seconds; --wait alone waits for ever)");
        } else {
            cmdline::usageError(kCli, "--wait=" + *seconds + ": not a number of seconds");
        }
    }
    return s;
}

}  // namespace

// Works from the general to the particular: first the options that belong to certain commands,
// then the machine's feed, then in the command's own branch its operands and its choice of
// controllers. Apart from records, which leaves early, a command function is called only after
// these checks, so it can take the combination of options it gets as already tested. The value
// returned is the exit status.
int run(int argc, char **argv) {
    auto args = cmdline::parse(kCli, argc, argv);
    const OwnedSession session = openSession();
    Settings s = settingsFrom(args);
    // The settings only borrow the session. Its owner lives in this function until the command has
    // returned, so nothing may keep this pointer beyond run.
    s.session = session.get();
    if (args.operands.empty()) cmdline::usageError(kCli, "no command given (list, info, flash, verify or start)");
    const std::string command = args.operands[0];
    // Counts what follows the command name: 'flash a.mtp' gives 1, and the file is
    // args.operands[1].
    const std::size_t operands = args.operands.size() - 1;
    checkRecordOptions(kCli, args, command);
    // Leaves ahead of the checks below, so a rule that records must keep belongs in
    // checkRecordOptions or in recordsCommand itself.
    if (command == "records") return recordsCommand(kCli, args);
    if (s.each && command != "flash") cmdline::usageError(kCli, "--each is for flash");
    // Two mistakes share this test. An empty --log is named first, even when --each is missing
    // too.
    if (args.has("log") && (!s.each || s.log.empty()))
        cmdline::usageError(kCli, s.log.empty() ? "--log is empty" : "--log is for flash --each");
    if (s.dryRun && command != "flash") cmdline::usageError(kCli, "--dry-run is for flash");
    if (s.events && command != "flash") cmdline::usageError(kCli, "--events is for flash");
    if (s.allowOlder && command != "flash" && command != "update")
        cmdline::usageError(kCli, "--allow-older is for flash and update");
    // A flash counts only with --each, so a feed option on a plain flash is a usage error. The
    // loop asks args and not s.feed, because settingsFrom drops an empty option from s.feed and it
    // would slip by there.
    const bool feedCommand = command == "update" || command == "feed" || (command == "flash" && s.each);
    for (const char *option : {"feed", "feed-root", "feed-metadata", "feed-targets", "feed-state", "feed-ca"})
        if (args.has(option) && !feedCommand)
            cmdline::usageError(kCli, std::string("--") + option + " is for update, feed and flash --each");
    // The machine's feed where none is named: for update, feed, and a station given no file.
    if (command == "update" || command == "feed" || (command == "flash" && s.each && operands == 0))
        if (auto why = tools::useMachineFeed(s.feed))
            return report(s, {isp::flash::Stage::Load, *why, ISP_ERR_BAD_FILE});
    // Has to follow useMachineFeed, which may just have filled in the URL: a bare 'flash --each'
    // on a machine with a feed set up becomes a feed station here. When this is true --each is set
    // too, since a plain flash with a feed option was refused above.
    const bool stationFeed = command == "flash" && (s.feed.url || s.feed.metadataUrl);
    // An empty --feed-refresh is let through for whatever command, as settingsFrom took it for one
    // not given.
    if (args.has("feed-refresh") && !args.last("feed-refresh")->empty() && !stationFeed)
        cmdline::usageError(kCli, "--feed-refresh is for flash --each --feed");
    if (s.feedVersion && command != "update") cmdline::usageError(kCli, "--version X.Y.Z is for update");
    if (args.has("to") && command != "feed") cmdline::usageError(kCli, "--to is for feed fetch");
    if (s.isolate && command != "flash") cmdline::usageError(kCli, "--isolate is for flash");
    // Needs --all and no --each: the number is what one common flash waits for, while a station
    // takes controllers as they come.
    if (s.expect && (command != "flash" || !s.all || s.each)) cmdline::usageError(kCli, "--expect is for flash --all");
    // The library checks every file against the controller before it erases.
    isp_session_allow_older(s.session, s.allowOlder);
    if (s.bootloader && command != "start") cmdline::usageError(kCli, "--bootloader is for start");
    if (command == "list") {
        if (operands) cmdline::usageError(kCli, "list takes no file");
        if (!s.wanted.empty() || s.all)
            cmdline::usageError(kCli, "list shows every controller: no --serial, --path or --all");
        return list(s);
    }
    if (command == "info") {
        if (operands) cmdline::usageError(kCli, "info takes no file");
        // Naming no controller passes here; only a choice that could mean several is refused.
        if (s.all || s.wanted.size() > 1)
            cmdline::usageError(kCli, "info shows one controller: no --all, one --serial or --path");
        return info(s);
    }
    if (command == "flash") {
        // The service's empty FIRMWARE beside a feed is no file.
        const bool file = operands == 1 && !(stationFeed && args.operands[1].empty());
        // One operand is accepted with or without a feed, none only for a station with a feed, two
        // or more not at all. An empty operand beside a feed still counts as the one, though file
        // is false for it.
        if (operands != 1 && !(stationFeed && operands == 0))
            cmdline::usageError(
                kCli, stationFeed ? "flash --each --feed takes one FILE.mtp or none" : "flash takes one FILE.mtp");
        if (s.all && !s.wanted.empty()) cmdline::usageError(kCli, "--all or --serial/--path, not both");
        if (s.each && (s.all || !s.wanted.empty() || s.waitMs || s.dryRun))
            cmdline::usageError(kCli,
                                "--each takes every controller that comes: no --serial, --path, --all, "
                                "--wait or --dry-run");
        // When file is false stationFeed is true, or the operand test above would have refused the
        // call. So a station handed an empty name for want of a file has a feed to take firmware
        // from.
        if (s.each) return station(s, file ? args.operands[1] : "", stationFeed);
        // Without --each stationFeed is false, so the operand test has already made sure that
        // operands[1] exists.
        return flash(s, args.operands[1]);
    }
    if (command == "update") {
        if (operands) cmdline::usageError(kCli, "update takes no file: the feed names it");
        if (s.all && !s.wanted.empty()) cmdline::usageError(kCli, "--all or --serial/--path, not both");
        return update(s);
    }
    if (command == "feed") {
        // The order within the && matters: operands[1] may be read only when something follows the
        // command name.
        const bool fetching = operands && args.operands[1] == "fetch";
        if (operands && !fetching) cmdline::usageError(kCli, "feed takes nothing, or fetch TARGET...");
        // The word fetch is itself counted, so fewer than 2 means that no target was named. 'feed
        // fetch a b --to out' has 3.
        if (fetching && (operands < 2 || !args.has("to")))
            cmdline::usageError(kCli, "feed fetch needs TARGET... and --to DIR");
        if (!fetching && args.has("to")) cmdline::usageError(kCli, "--to is for feed fetch");
        // Skips the command and the word fetch: 'feed fetch a b' leaves a and b. A plain feed
        // hands over an empty list.
        const std::vector<std::string> targets =
            fetching ? std::vector<std::string>(args.operands.begin() + 2, args.operands.end())
                     : std::vector<std::string>{};
        return feed(s, targets, args.last("to").value_or(""));
    }
    if (command == "verify" || command == "start") {
        if (command == "verify" && operands != 1) cmdline::usageError(kCli, "verify takes one FILE.mtp");
        if (command == "start" && operands) cmdline::usageError(kCli, "start takes no file");
        // verify writes nothing and start restarts a controller, but both work on a single one, so
        // they share this test and differ only in their operands.
        if (s.all || s.wanted.size() > 1)
            cmdline::usageError(kCli, command + " is for one controller: no --all, one --serial or --path");
        return command == "verify" ? verify(s, args.operands[1]) : start(s);
    }
    // Reached by a word that matched none of the branches. No return follows, which again counts
    // on usageError not coming back.
    cmdline::usageError(kCli, "unknown command " + command);
}

}  // namespace tools::cli

int main(int argc, char **argv) {
    // Comes before everything else: when runWorker gives a status, this process was started as a
    // worker and ends with it, without setting up the streams or parsing a command line. With no
    // status the ordinary command runs.
    if (auto status = tools::runWorker(argc, argv)) return *status;
    program::streams::start("corvane-cli");
    // The command's status passes through finish, which has the last word on what the process
    // exits with. A return that went round it would leave that step out.
    return program::streams::finish(tools::cli::run(argc, argv));
}
