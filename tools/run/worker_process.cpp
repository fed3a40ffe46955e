#include "tools/run/worker_process.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>
#include <sys/prctl.h>
#include <unistd.h>

#include "ispdll.h"
#include "posix/io.h"
#include "program/command_line.h"
#include "program/json.h"
#include "program/json_read.h"
#include "program/stop_signals.h"
#include "tools/run/events.h"
#include "tools/run/exit_status.h"
#include "tools/run/flash_job.h"
#include "tools/run/report.h"

namespace tools {
namespace {

// Ended with the process that started it: a SIGTERM, which a flash takes as
// a stop. False when that one is gone already.
bool followParent(const char *parent) {
    const auto pid = program::cmdline::unsignedNumber(parent, INT32_MAX);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    return pid && ::getppid() == static_cast<pid_t>(*pid);
}

int flashWorker(const Controller &c, bool allowOlder, const BoardImages &images) {
    catchStopSignals();
    const auto write = [](const std::string &line) { isp::posix::writeAll(STDOUT_FILENO, line.data(), line.size()); };
    return exitStatus(flashEvents(images, allowOlder, c, write, program::stop::requested));
}

// boards=1,7: the images on descriptors 3, 4, ...; nullopt when the word is none.
std::optional<BoardImages> boardsWord(std::string_view word) {
    if (!word.starts_with(kWorkerBoards)) return std::nullopt;
    word.remove_prefix(std::string_view(kWorkerBoards).size());
    BoardImages images;
    while (!word.empty()) {
        const auto comma = word.find(',');
        const std::string one(word.substr(0, comma));
        const auto board = program::cmdline::unsignedNumber(one.c_str(), UINT16_MAX);
        if (!board) return std::nullopt;
        images.push_back({static_cast<std::uint32_t>(*board), 3 + static_cast<int>(images.size())});
        word = comma == std::string_view::npos ? std::string_view() : word.substr(comma + 1);
    }
    if (images.empty()) return std::nullopt;
    return images;
}

// The watch is a process of its own: the library's default session is its.
int watchWorker() {
    std::vector<isp_device_entry> known, now(16);
    for (;;) {
        const int n = isp_wait_device_change(known.data(), static_cast<int32_t>(known.size()), now.data(),
                                             static_cast<int32_t>(now.size()), 60000);
        if (n < 0 && isp_last_error_code() == ISP_ERR_NO_DEVICE) continue;  // a minute with no change
        if (n < 0) {
            // It cannot look (out of descriptors...): the station is told by
            // the end of the pipe, and the reason is said here, with the
            // library's call that failed.
            std::fprintf(stderr, "corvane-cli: watching for controllers: %s\n", isp_last_error());
            return 1;
        }
        if (static_cast<std::size_t>(n) > now.size()) {
            now.resize(static_cast<std::size_t>(n) + 16);  // asked again, it answers at once
            continue;
        }
        known.assign(now.begin(), now.begin() + n);
        std::string message;
        for (const auto &e : known)
            message += program::json::Object()
                           .add("event", "attached")
                           .addText("where", e.where)
                           .addText("serial", serialOf(nullptr, e))
                           .str() +
                       "\n";
        message += program::json::Object().add("event", "looked").add("controllers", n).str() + "\n";
        if (isp::posix::writeAll(STDOUT_FILENO, message.data(), message.size()) != 0) return 0;  // the station is gone
    }
}

}  // namespace

Outcome flashEvents(const BoardImages &images, bool allowOlder, const Controller &c,
                    const std::function<void(const std::string &line)> &write, const StopAsked &stop) {
    // Each line whole in one write, so that the supervisor never waits on half of one.
    EventStream events(c, write, kProgressGap);
    const OwnedSession session = openSession();
    isp_session_allow_older(session.get(), allowOlder);
    // The image loaded, and the one the controller wants once taken (when
    // another, or none: it is let go before the erase).
    std::size_t loaded = 0;
    std::optional<std::optional<std::size_t>> wanted;
    std::uint32_t board = 0;
    bool switched = false;  // taken again once with the image it wanted: the library's check has the last word
    for (;;) {
        // The run's image, as the parent checked it: its sealed copy.
        if (isp_session_load_fd(session.get(), images.at(loaded).fd, "the run's image", nullptr) != 0) {
            const Outcome o = failed(session.get(), isp::flash::Stage::Load);
            events.result(o);
            return o;
        }
        wanted.reset();
        const auto taken = [&](const std::optional<isp_firmware_info> &held) {
            if (images.size() > 1 && held && !switched) {
                board = static_cast<std::uint32_t>(held->board);
                if (const auto want = imageFor(images, board); want != loaded) {
                    wanted = want;
                    return;  // told when taken with the image it wants
                }
            }
            events.taken(held);
        };
        // Asked before the erase: a controller that wants another image is let go untouched.
        const auto stopOrSwitch = [&]() -> int {
            if (const int sig = stop()) return sig;
            return wanted ? SIGUSR1 : 0;
        };
        const Outcome o = flashController(
            session.get(), c, [&](const char *stage, int percent) { events.progress(stage, percent); }, taken,
            stopOrSwitch);
        if (wanted && !stop()) {
            if (*wanted) {
                loaded = **wanted;
                switched = true;
                continue;
            }
            const Outcome refused{isp::flash::Stage::Check,
                                  "the controller is of board " + std::to_string(board) +
                                      ", and the station has firmware for boards " + boardsOf(images) +
                                      " alone: nothing was erased or written",
                                  ISP_ERR_WRONG_BOARD};
            events.result(refused);
            return refused;
        }
        events.result(o);
        return o;
    }
}

std::optional<int> runWorker(int argc, char **argv) {
    if (argc < 2) return std::nullopt;
    const std::string_view mode = argv[1];
    if (mode == kWorkerFlash && argc >= 5 && argc <= 7) {
        int at = 5;
        const bool allowOlder = at < argc && std::string_view(argv[at]) == kWorkerAllowOlder;
        at += allowOlder;
        std::optional<BoardImages> images = BoardImages{{0, 3}};
        if (at < argc) images = boardsWord(argv[at++]);
        if (images && at == argc)
            return followParent(argv[2]) ? flashWorker({argv[3], argv[4]}, allowOlder, *images) : 128 + SIGTERM;
    }
    if (mode == kWorkerWatch && argc == 3) {
        // Ended by the station's SIGTERM as by its death.
        ::signal(SIGTERM, SIG_DFL);
        const sigset_t none = [] {
            sigset_t s;
            sigemptyset(&s);
            return s;
        }();
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        return followParent(argv[2]) ? watchWorker() : 128 + SIGTERM;
    }
    if (mode == kWorkerFlash || mode == kWorkerWatch) {
        std::fprintf(stderr, "corvane-cli: %s: started by corvane-cli itself, not by hand\n", argv[1]);
        return 2;
    }
    return std::nullopt;
}

std::optional<std::vector<Controller>> WatchReader::take(const std::string &line) {
    const auto o = program::json::readFlatObject(line);
    if (!o || !o->count("event")) return std::nullopt;
    const std::string &event = o->at("event").text;
    if (event == "attached") {
        auto where = program::json::exactText(*o, "where"), serial = program::json::exactText(*o, "serial");
        if (where && serial) seen_.push_back({*where, *serial});
        return std::nullopt;
    }
    if (event != "looked") return std::nullopt;
    return std::exchange(seen_, {});
}

}  // namespace tools
