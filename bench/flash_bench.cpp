// flash_bench: flashes an emulated controller running at a real
// controller's pace and sets each stage's time beside the least the link and
// the flash allow. Also times the window's start and watches it idle.
// Its last line is "ratio <measured/minimum for the whole sequence>".
#include <QApplication>
#include <QTest>
#include <QThread>
#include <QTimer>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "device/system_source.h"
#include "emulator/bootloader.h"
#include "emulator_process.h"
#include "flash/firmware_update.h"
#include "flash/isp_library.h"
#include "ispdll.h"
#include "progress.h"
#include "ui/main_window.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

double cpuMs() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto ms = [](timeval t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

struct Figure {
    const char *stage;
    double measured, minimum;
    const char *bound;
};

// The least each stage can take. A report goes in the current frame of its
// direction, each further one a frame later; the device's flash work runs
// beside the link, and whichever is longer bounds the stage.
struct Minimum {
    double frame, erase, program, hash;
    int dataReports = (ISP_APP_SIZE + isp::proto::kDataPayload - 1) / isp::proto::kDataPayload;
    // One request and its reply: each direction has frames of its own, so a
    // request taken in the current frame may be answered in the current
    // frame of the other way. The link adds nothing to the device's work.
    double connect() const { return 0; }
    double eraseAll() const { return ISP_APP_PAGES * erase + frame; }
    // The last page is written once its data is in, then acknowledged.
    double programAll() const { return std::max(dataReports * frame, ISP_APP_PAGES * program) + program; }
    // The device hashes every page (SHA-256, protocol 2), then replies.
    double verify() const { return ISP_APP_PAGES * hash + frame; }
    double start() const { return frame; }  // two round trips: the second request a frame after the first
};

void print(const Figure &f) {
    if (f.minimum > 0)
        std::printf("%-34s %9.1f ms %9.1f ms %6.3f  %s\n", f.stage, f.measured, f.minimum, f.measured / f.minimum,
                    f.bound);
    else  // no ratio to a minimum of nothing: the line says why
        std::printf("%-34s %9.1f ms %9.1f ms %6s  %s\n", f.stage, f.measured, f.minimum, "-", f.bound);
}

// Woken by the library at the end, so that the figure is the library's.
bool finish() { return testsupport::followProgress(isp_wait_progress, std::chrono::seconds(60)).last() == 100; }

template <typename F>
double timed(F f) {
    auto t0 = Clock::now();
    f();
    return Ms(Clock::now() - t0).count();
}

class QuietHost : public corvane::FlashHost, public corvane::ConnectionHost {
public:
    void SetLampGreen(corvane::Stage) override {}
    void ShowControllerDetected() override {}
    void ShowControllerNotDetected() override {}
    void ResetStageLamps() override {}
    void AppMessageBox(const std::string &text) override { failure = text; }
    void WindowMessageBox(const std::string &text, const std::string &) override { result = text; }
    std::optional<std::string> ChooseFirmwareFile() override { return CORVANE_DEMO_MTP; }
    void Pause(int ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }
    std::string failure, result;
};

// In a child process: the window from the start of main to shown, then two
// seconds at rest.
int windowChild(int argc, char **argv, int reportFd) {
    const auto t0 = Clock::now();
    QApplication app(argc, argv);
    auto library = corvane::makeIspdll();
    auto devices = corvane::makeSystemDeviceSource();
    corvane::CcorvaneDlg dialog(*library, *devices, [](int ms) { QThread::msleep(static_cast<unsigned long>(ms)); });
    dialog.OnInitDialog();
    dialog.show();
    if (!QTest::qWaitForWindowExposed(&dialog)) return 1;
    const double shown = Ms(Clock::now() - t0).count();
    QTest::qWait(1500);  // the deferred connect and whatever follows start-up
    rusage before{}, after{};
    getrusage(RUSAGE_SELF, &before);
    const double cpu0 = cpuMs();
    QTimer::singleShot(2000, &app, &QCoreApplication::quit);  // the one wake-up of our own
    app.exec();
    getrusage(RUSAGE_SELF, &after);
    const long wakeups = (after.ru_nvcsw - before.ru_nvcsw) + (after.ru_nivcsw - before.ru_nivcsw);
    dprintf(reportFd, "%.1f %ld %ld %.1f\n", shown, after.ru_maxrss, wakeups, cpuMs() - cpu0);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::strcmp(argv[1], "--window-child") == 0) return windowChild(1, argv, std::atoi(argv[2]));

    testsupport::PrivateBus bus;
    const emu::Timing timing;
    const Minimum min{Ms(timing.frame).count(), Ms(timing.pageErase).count(), Ms(timing.pageProgram).count(),
                      Ms(timing.pageHash).count()};
    if (LoadFile(CORVANE_DEMO_MTP, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "flash_bench: %s\n", isp_last_error());
        return 1;
    }
    std::printf("%-34s %12s %12s %6s  %s\n", "stage", "measured", "minimum", "ratio", "bound by");

    // The library's own stages.
    {
        testsupport::EmulatorProcess emulator({"--flash", bus.file("a.bin")});
        const double cpu0 = cpuMs();
        double t = 0, total = 0, minTotal = 0;
        auto add = [&](Figure f) {
            print(f);
            total += f.measured;
            minTotal += f.minimum;
        };
        t = timed([] { ConnectToBootloader(); });
        add({"connect (handshake)", t, min.connect(), "device (a request and its reply may share a frame)"});
        t = timed([] { EraseByPage(0, ISP_APP_PAGES, 0) == 0 && finish(); });
        add({"erase 246 pages", t, min.eraseAll(), "flash erase"});
        t = timed([] { PartialProgram(0, ISP_APP_SIZE) == 0 && finish(); });
        add({"program 15744 bytes", t, min.programAll(), "link"});
        const double programMs = t;
        t = timed([] { VerifyByPage(0, ISP_APP_PAGES, 0) == 0 && finish(); });
        add({"verify (device SHA-256)", t, min.verify(), "device hashing"});
        t = timed([] { ExecuteProgramFrom(ISP_START_APPLICATION) == 0 && SwitchToUserProgram() == 0; });
        add({"start", t, min.start(), "link"});
        print({"library, all stages", total, minTotal, ""});
        std::printf("%-34s %9.1f ms of CPU\n", "host CPU, library stages", cpuMs() - cpu0);
        std::printf("%-34s %9.1f kB/s of image (the link carries at most 64 kB/s)\n", "program throughput",
                    ISP_APP_SIZE / programMs);
    }

    // The whole sequence as the window runs it, its 10 ms polls included.
    double ratio = 0;
    {
        testsupport::EmulatorProcess emulator({"--flash", bus.file("b.bin")});
        auto library = corvane::makeIspdll();
        QuietHost host;
        corvane::Connection connection(*library, host);
        corvane::FirmwareUpdate update(*library, host, connection);
        update.OnOpenFirmware();
        const double cpu0 = cpuMs();
        const double t = timed([&] {
            connection.OnControllerFound();
            update.OnFlash();
        });
        const double minimum = min.connect() + min.eraseAll() + min.programAll() + min.verify() + min.start();
        if (host.result != "FW Flashed!") {
            std::fprintf(stderr, "flash_bench: the window's sequence failed: %s\n", host.failure.c_str());
            return 1;
        }
        print({"window sequence (10 ms polls)", t, minimum, ""});
        std::printf("%-34s (the window's four 50 ms lamp pauses are its own, left out)\n", "");
        std::printf("%-34s %9.1f ms of CPU\n", "host CPU, window sequence", cpuMs() - cpu0);
        ratio = t / minimum;
    }

    // The window's start and its rest, in a child process of its own.
    int fds[2];
    if (pipe(fds) != 0) return 1;
    pid_t child = fork();
    if (child == 0) {
        close(fds[0]);
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        std::string fd = std::to_string(fds[1]);
        execl("/proc/self/exe", argv[0], "--window-child", fd.c_str(), static_cast<char *>(nullptr));
        _exit(127);
    }
    close(fds[1]);
    char line[128] = {0};
    ssize_t n = read(fds[0], line, sizeof line - 1);
    waitpid(child, nullptr, 0);
    double shown = 0, idleCpu = 0;
    long rssKb = 0, wakeups = 0;
    if (n <= 0 || std::sscanf(line, "%lf %ld %ld %lf", &shown, &rssKb, &wakeups, &idleCpu) != 4) {
        std::fprintf(stderr, "flash_bench: the window did not start\n");
        return 1;
    }
    std::printf("%-34s %9.1f ms (target: under 500 ms)\n", "window: start to shown", shown);
    std::printf("%-34s %9.1f MiB\n", "window: peak memory at rest", rssKb / 1024.0);
    std::printf("%-34s %9ld context switches, %.1f ms CPU in 2 s\n", "window: at rest", wakeups, idleCpu);
    std::printf("ratio %.3f\n", ratio);
    return 0;
}
