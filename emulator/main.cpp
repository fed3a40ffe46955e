// corvane-emulator: plugs one emulated Tessaro controller, in bootloader
// mode, onto the local virtual bus until stopped (SIGINT/SIGTERM unplug it)
// or until its user program is started.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

#include "bootloader.h"
#include "vbus.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

using Clock = std::chrono::steady_clock;
constexpr std::uint16_t kBootloaderProduct = 0x8022;

struct Options {
    std::string name, serial, flashPath;
    int interfaces = 1;
    bool fast = false;
    std::optional<std::uint16_t> appProduct;  // re-appear as the game controller
    std::optional<unsigned> vanishAt, stallAt, garbageAt, cutAt;
    emu::FlashFaults flashFaults;
};

[[noreturn]] void usage(const char *why) {
    std::fprintf(stderr,
                 "corvane-emulator: %s\n"
                 "usage: corvane-emulator [--flash FILE] [--serial TEXT] [--name NAME] [--interfaces 1|2]\n"
                 "                        [--fast] [--app-product HEX] [--fault KIND@N]...\n"
                 "  KIND: vanish, stall, garbage (at the N-th report received), erase-fail (page N),\n"
                 "        bitflip (flash address N), cut (a page write after the N-th report)\n",
                 why);
    std::exit(2);
}

unsigned long number(const std::string &text, int base) {
    char *end = nullptr;
    errno = 0;
    unsigned long v = std::strtoul(text.c_str(), &end, base);
    if (text.empty() || *end || errno) usage(("not a number: " + text).c_str());
    return v;
}

void addFault(Options &o, const std::string &spec) {
    auto at = spec.find('@');
    if (at == std::string::npos) usage(("fault needs KIND@N: " + spec).c_str());
    std::string kind = spec.substr(0, at);
    unsigned long n = number(spec.substr(at + 1), 0);
    if (kind == "vanish") o.vanishAt = n;
    else if (kind == "stall") o.stallAt = n;
    else if (kind == "garbage") o.garbageAt = n;
    else if (kind == "cut") o.cutAt = n;
    else if (kind == "erase-fail") o.flashFaults.eraseFailPage = n;
    else if (kind == "bitflip" && n < emu::kFlashSize) o.flashFaults.bitflipAddress = n;
    else usage(("unknown fault: " + spec).c_str());
}

Options parse(int argc, char **argv) {
    Options o;
    o.name = "emu-" + std::to_string(::getpid());
    o.serial = "EMU" + std::to_string(::getpid());
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage((arg + " needs a value").c_str());
            return argv[++i];
        };
        if (arg == "--flash") o.flashPath = value();
        else if (arg == "--serial") o.serial = value();
        else if (arg == "--name") o.name = value();
        else if (arg == "--interfaces") o.interfaces = static_cast<int>(number(value(), 10));
        else if (arg == "--fast") o.fast = true;
        else if (arg == "--app-product") o.appProduct = static_cast<std::uint16_t>(number(value(), 16));
        else if (arg == "--fault") addFault(o, value());
        else usage(("unknown option " + arg).c_str());
    }
    if (o.interfaces < 1 || o.interfaces > 2) usage("--interfaces takes 1 or 2");
    if (o.name.find('/') != std::string::npos || o.name.empty() || o.name[0] == '.') usage("bad --name");
    return o;
}

// Holds one pace: at most one report per frame in a direction.
class Pace {
public:
    explicit Pace(std::chrono::microseconds frame) : frame_(frame) {}
    void wait() {
        if (frame_.count() == 0) return;
        auto now = Clock::now();
        if (next_ > now) std::this_thread::sleep_until(next_);
        next_ = std::max(now, next_) + frame_;
    }

private:
    std::chrono::microseconds frame_;
    Clock::time_point next_{};
};

class Device {
public:
    Device(const Options &o, std::string dir) : options_(o), dir_(std::move(dir)) {}
    ~Device() { unplug(); }

    bool plug() {
        std::string error;
        listener_ = ::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::string path = vbus::socketPath(dir_, options_.name);
        if (path.size() >= sizeof addr.sun_path) return report("socket path too long");
        std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
        ::unlink(path.c_str());
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 1) != 0)
            return report(std::string("cannot listen on ") + path + ": " + std::strerror(errno));
        return describe(kBootloaderProduct, true);
    }

    bool describe(std::uint16_t product, bool hasSocket) {
        vbus::Description d;
        d.name = options_.name;
        d.vendorId = 0x04D9;
        d.productId = product;
        d.serial = options_.serial;
        d.interfaces = options_.interfaces;
        d.hasSocket = hasSocket;
        std::string error;
        if (!vbus::writeDescription(dir_, d, &error)) return report(error);
        plugged_ = true;
        std::printf("plugged %s %04x:%04x\n", options_.name.c_str(), d.vendorId, d.productId);
        std::fflush(stdout);
        return true;
    }

    void unplug() {
        if (!plugged_) return;
        ::unlink(vbus::descriptionPath(dir_, options_.name).c_str());
        ::unlink(vbus::socketPath(dir_, options_.name).c_str());
        if (client_ >= 0) ::close(client_);
        if (listener_ >= 0) ::close(listener_);
        client_ = listener_ = -1;
        plugged_ = false;
        std::printf("unplugged %s\n", options_.name.c_str());
        std::fflush(stdout);
    }

    // Serves until unplugged; returns true when the user program was started.
    bool serve(emu::FlashMemory &flash) {
        const auto frame = std::chrono::microseconds(options_.fast ? 0 : 1000);
        Pace in(frame), out(frame);
        emu::Timing timing;
        if (options_.fast) timing = {std::chrono::microseconds(0), std::chrono::microseconds(0)};
        emu::Bootloader boot(
            flash, timing, options_.flashFaults,
            [&](const isp::proto::Report &r) {
                out.wait();
                ::send(client_, r.data(), r.size(), MSG_NOSIGNAL);
            },
            [](std::chrono::microseconds t) { std::this_thread::sleep_for(t); });
        unsigned count = 0;
        bool stalled = false;
        while (!g_stop) {
            isp::proto::Report r{};
            if (!nextReport(r)) continue;
            in.wait();
            ++count;
            if (options_.vanishAt == count) return false;
            if (options_.stallAt == count) stalled = true;
            if (stalled) continue;
            if (options_.garbageAt == count) {
                isp::proto::Report junk;
                junk.fill(0xA5);
                out.wait();
                ::send(client_, junk.data(), junk.size(), MSG_NOSIGNAL);
                continue;
            }
            if (options_.cutAt == count) boot.armPowerCut();
            auto next = boot.handle(r);
            if (next == emu::Bootloader::Next::PowerCut) return false;
            if (next == emu::Bootloader::Next::Leave) return true;
        }
        return false;
    }

private:
    bool report(const std::string &error) {
        std::fprintf(stderr, "corvane-emulator: %s\n", error.c_str());
        return false;
    }

    // Waits for a request from the connected host, accepting a host first.
    // False on a signal, a closed connection or a refused peer.
    bool nextReport(isp::proto::Report &r) {
        int fd = client_ >= 0 ? client_ : listener_;
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, -1) <= 0) return false;
        if (client_ < 0) {
            client_ = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (client_ >= 0 && !vbus::peerIsSameUser(client_)) {
                ::close(client_);
                client_ = -1;
            }
            return false;
        }
        ssize_t n = ::recv(client_, r.data(), r.size(), 0);
        if (n <= 0) {
            ::close(client_);
            client_ = -1;
            return false;
        }
        return true;
    }

    const Options &options_;
    std::string dir_;
    int listener_ = -1, client_ = -1;
    bool plugged_ = false;
};

}  // namespace

int main(int argc, char **argv) {
    Options options = parse(argc, argv);
    struct sigaction sa {};
    sa.sa_handler = onSignal;  // no SA_RESTART: poll() returns on a signal
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);

    std::string error;
    auto dir = vbus::directory(&error);
    if (!dir) {
        std::fprintf(stderr, "corvane-emulator: virtual bus: %s\n", error.c_str());
        return 1;
    }
    emu::FlashMemory flash(options.flashPath);
    if (!flash.error().empty()) {
        std::fprintf(stderr, "corvane-emulator: %s\n", flash.error().c_str());
        return 1;
    }
    Device device(options, *dir);
    if (!device.plug()) return 1;
    bool started = device.serve(flash);
    device.unplug();
    if (started && options.appProduct) {
        if (!device.describe(*options.appProduct, false)) return 1;
        while (!g_stop) ::poll(nullptr, 0, 200);
        device.unplug();
    }
    return 0;
}
