// corvane-cli: a command-line flasher over the library's public calls.
#include <cstdio>
#include <string>
#include <unistd.h>

#include "ispdll.h"

namespace {

// Each step of flash() has its own status, so a calling script can tell which one stopped.
enum Exit { kOk = 0, kUsage = 2, kConnect = 3, kLoad = 4, kErase = 5, kProgram = 6, kVerify = 7, kStart = 8 };

int usage() {
    std::fprintf(stderr, "usage: corvane-cli flash FILE.mtp\n       corvane-cli info\n");
    return kUsage;
}

// The leading newline leaves the line of an unfinished bar. The error text is fetched before
// disconnecting, so it is still that of the failed step.
int failed(const char *what, int code) {
    std::fprintf(stderr, "\ncorvane-cli: %s failed: %s\n", what, isp_last_error());
    DisConnectBootloader();
    return code;
}

// percent must be 0..100, or one of the two string lengths goes negative. At 50, filled is 50 * 30
// / 100 = 15, so 15 '#' and 15 spaces follow the carriage return that redraws the line in place.
void bar(const char *stage, int percent) {
    if (!isatty(STDERR_FILENO)) return;
    const int width = 30, filled = percent * width / 100;
    std::fprintf(stderr, "\r%-8s [%s%s] %3d%%", stage, std::string(filled, '#').c_str(),
                 std::string(width - filled, ' ').c_str(), percent);
}

// Follows the operation just started until it ends; true on success.
bool await(const char *stage) {
    for (int p = 0;;) {
        // Returns early when the progress is no longer p. After a second without change it returns
        // p again, and the loop redraws the bar and waits once more.
        p = isp_wait_progress(p, 1000);
        if (p < 0) return false;
        bar(stage, p);
        if (p == 100) break;
    }
    if (!isatty(STDERR_FILENO)) std::fprintf(stderr, "%s: done\n", stage);
    else std::fprintf(stderr, "\n");
    return true;
}

int flash(const char *path) {
    // Loading comes before connecting, so a bad file ends the run before any erase.
    if (LoadFile(path, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) == -1) return failed("load", kLoad);
    if (ConnectToBootloader() == -1) return failed("connect", kConnect);
    // The || calls await() only when the start call returned 0, so it follows an operation that
    // did begin.
    if (EraseByPage(0, ISP_APP_PAGES, 0) != 0 || !await("erase")) return failed("erase", kErase);
    if (PartialProgram(0, ISP_APP_SIZE) != 0 || !await("program")) return failed("program", kProgram);
    if (VerifyByPage(0, ISP_APP_PAGES, 0) != 0 || !await("verify")) return failed("verify", kVerify);
    if (ExecuteProgramFrom(ISP_START_APPLICATION) != 0 || SwitchToUserProgram() != 0)
        return failed("start", kStart);
    std::printf("flashed %s and started the user program\n", path);
    return kOk;
}

int info() {
    if (ConnectToBootloader() == -1) return failed("connect", kConnect);
    struct isp_device_info i;
    isp_get_device_info(&i);
    std::printf("controller at %s%s\n  protocol %d, bootloader %d\n  %d pages of %d bytes for the application, "
                "flash %d bytes\n  verified application: %s\n",
                i.where, i.emulated ? " (emulated)" : "", i.protocol_version, i.bootloader_version, i.app_pages,
                i.page_size, i.flash_size, i.app_valid ? "yes" : "no");
    DisConnectBootloader();
    return kOk;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc == 3 && std::string(argv[1]) == "flash") return flash(argv[2]);
    if (argc == 2 && std::string(argv[1]) == "info") return info();
    return usage();
}
