// vm_bench: what the real kernel gives, inside the VM of scripts/vm-test.sh
// (root, dummy_hcd's UDC dummy_udc.0): corvane-emulator as a USB gadget,
// reached through the hidraw node. Round trips per second of single
// requests, then the library's stages, once with the emulator answering at
// once (--fast: the kernel's and dummy_hcd's own cost) and once at a real
// controller's pace.
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <unistd.h>

#include "emulator_process.h"
#include "ispdll.h"
#include "progress.h"

namespace {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::duration<double, std::milli>;

bool finish() { return testsupport::followProgress(isp_wait_progress, std::chrono::seconds(120)).last() == 100; }

template <typename F>
double timed(F f) {
    auto t0 = Clock::now();
    f();
    return Ms(Clock::now() - t0).count();
}

// Info requests, one at a time, each answered before the next: round trips
// per second through hidraw and dummy_hcd.
double roundTrips(const std::string &node, int count) {
    int fd = ::open(node.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    unsigned char request[65] = {0}, reply[64];
    const auto t0 = Clock::now();
    for (int i = 0; i < count; ++i) {
        request[1] = 0x01;  // Info, after report id 0
        request[2] = static_cast<unsigned char>(i);
        if (::write(fd, request, sizeof request) != static_cast<ssize_t>(sizeof request)) return -1;
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 2000) != 1) return -1;
            if (::read(fd, reply, sizeof reply) != static_cast<ssize_t>(sizeof reply)) return -1;
            if (reply[0] == 0x81 && reply[1] == request[2]) break;
        }
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    ::close(fd);
    return count / seconds;
}

bool stages(const char *label) {
    double total = 0;
    auto row = [&](const char *stage, double ms) {
        std::printf("  %-28s %9.1f ms\n", stage, ms);
        total += ms;
    };
    std::printf("%s\n", label);
    bool ok = true;
    row("connect (handshake)", timed([&] { ok = ok && ConnectToBootloader() == 0; }));
    row("erase 246 pages", timed([&] { ok = ok && EraseByPage(0, ISP_APP_PAGES, 0) == 0 && finish(); }));
    double program = 0;
    row("program 15744 bytes", program = timed([&] { ok = ok && PartialProgram(0, ISP_APP_SIZE) == 0 && finish(); }));
    row("verify (device CRC-32)", timed([&] { ok = ok && VerifyByPage(0, ISP_APP_PAGES, 0) == 0 && finish(); }));
    row("start",
        timed([&] { ok = ok && ExecuteProgramFrom(ISP_START_APPLICATION) == 0 && SwitchToUserProgram() == 0; }));
    std::printf("  %-28s %9.1f ms\n", "all stages", total);
    std::printf("  %-28s %9.1f kB/s of image\n", "program throughput", ISP_APP_SIZE / program);
    if (!ok) std::fprintf(stderr, "vm_bench: %s\n", isp_last_error());
    return ok;
}

}  // namespace

int main() {
    testsupport::PrivateBus bus;  // no emulated controller on the virtual bus
    if (LoadFile(CORVANE_DEMO_MTP, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0) {
        std::fprintf(stderr, "vm_bench: %s\n", isp_last_error());
        return 1;
    }
    const std::string flash = bus.file("flash.bin");
    {
        testsupport::EmulatorProcess emulator({"--usb-gadget", "--fast", "--serial", "BENCH1", "--flash", flash});
        isp_device_entry entry{};
        if (!emulator.plugged() || isp_wait_device("BENCH1", 20000) != 0 || isp_list_devices(&entry, 1) != 1) {
            std::fprintf(stderr, "vm_bench: no controller through the gadget: %s\n", isp_last_error());
            return 1;
        }
        const double rate = roundTrips(entry.where, 2000);
        if (rate < 0) {
            std::fprintf(stderr, "vm_bench: round trips through %s failed: %s\n", entry.where, std::strerror(errno));
            return 1;
        }
        std::printf("round trips through hidraw and dummy_hcd (Info, one at a time): %.0f per second, %.3f ms each\n",
                    rate, 1000.0 / rate);
        if (!stages("library stages, the emulator answering at once (--fast):")) return 1;
    }
    testsupport::EmulatorProcess emulator({"--usb-gadget", "--serial", "BENCH2", "--flash", flash});
    if (!emulator.plugged() || isp_wait_device("BENCH2", 20000) != 0) {
        std::fprintf(stderr, "vm_bench: no controller through the gadget: %s\n", isp_last_error());
        return 1;
    }
    return stages("library stages, the emulator at a real controller's pace:") ? 0 : 1;
}
