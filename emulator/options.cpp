#include "emulator/options.h"

#include <climits>
#include <unistd.h>

#include "program/command_line.h"
#include "protocol/firmware_version.h"
#include "emulator/flash_memory.h"

namespace {

namespace cmdline = program::cmdline;

using Option = cmdline::Option;
using Arg = Option::Argument;

// The limits of N for erase-fail and bitflip come from the same device constants that addFault()
// checks against, so the help text and the check stay in step.
const std::string kEpilogue =
    "Faults:\n"
    "  vanish@N      unplug at the N-th report received (N from 1)\n"
    "  stall@N       stop answering from the N-th report on\n"
    "  garbage@N     answer the N-th report with garbage\n"
    "  cut@N         a power loss half way through the page write after report N\n"
    "  pause@N       take no reports for 2.5 s after the N-th (or till the host goes)\n"
    "  erase-fail@N  the erase of application page N fails (N below " +
    std::to_string(isp::device::kAppPages) +
    ")\n"
    "  bitflip@N     each time the page holding application byte N is\n"
    "                programmed, that byte is stored with its lowest bit flipped\n"
    "                (N below " +
    std::to_string(isp::device::kAppSize) +
    "): a verify after the program finds it; a page\n"
    "                never programmed reads back as it was\n"
    "  record-cut@N  the N-th write to the pages that keep the record of the\n"
    "                verified application (from 1: erasing it before an erase or\n"
    "                program of the region, or writing a new one after a SHA-256\n"
    "                verify) stops half way and the power goes\n"
    "\n"
    "USB gadget:\n"
    "  --usb-gadget makes the controller a real USB device on a device port (a\n"
    "  UDC in /sys/class/udc), through configfs, so that the host on the cable\n"
    "  sees 04d9:8022 and flashes it through its own kernel. Needs root and the\n"
    "  modules libcomposite and usb_f_hid; dummy_hcd gives a UDC whose host is\n"
    "  this machine itself. The gadget is named corvane-UDC unless --name names it,\n"
    "  and is removed when the emulator ends; one that a killed emulator left\n"
    "  behind is removed by the next one to start. Only a gadget provably an\n"
    "  emulator's own is ever taken apart: its manufacturer string is the\n"
    "  emulator's and the lock file a killed one left in /run is there; any\n"
    "  other gadget of the name (a board's own g1) is refused, left as it is,\n"
    "  and named, status 1. Faults, timing, --flash and --app-product act as\n"
    "  on the bus: vanish unbinds the UDC, starting the user program\n"
    "  disconnects, restarting the bootloader enumerates anew; a pause lasts\n"
    "  its full time, as a USB host's leaving cannot be seen.\n"
    "\n"
    "Exit status:\n"
    "  0  unplugged, or the user program was started\n"
    "  1  the bus, the USB gadget or the flash file could not be used\n"
    "  2  the command line was wrong\n";

// Holds a bare pointer into kEpilogue, so kEpilogue must stay above it: objects in one source file
// are initialised in the order they are defined, and the text must exist before its c_str() is
// taken.
const cmdline::Program kProgram{
    "corvane-emulator",
    "[OPTION]...",
    "Plug one emulated Tessaro controller, in its bootloader mode, onto the local\n"
    "virtual bus ($XDG_RUNTIME_DIR/corvane/bus, else /tmp/corvane-UID/bus), or with\n"
    "--usb-gadget onto a USB device port, until SIGINT, SIGTERM or SIGHUP, or\n"
    "until its user program is started.",
    {
        {"flash", 0, Arg::Required, "FILE", "keep the controller's flash in FILE (made when missing)"},
        {"serial", 0, Arg::Required, "TEXT", "USB serial number (default EMU and the process id)"},
        {"name", 0, Arg::Required, "NAME", "name on the bus (default emu-PID) or of the gadget"},
        {"usb-gadget", 0, Arg::Optional, "UDC", "be a real USB device on this UDC (default: the first)"},
        {"interfaces", 0, Arg::Required, "1|2", "HID interfaces the device shows (default 1)"},
        {"fast", 0, Arg::None, nullptr, "no frame or flash timing: answer at once"},
        {"app-product", 0, Arg::Required, "HEX", "after starting the user program, stay plugged as 04d9:HEX"},
        {"fault", 0, Arg::Required, "KIND@N", "inject a fault (repeatable, one of each kind)"},
        {"board", 0, Arg::Required, "N", "the board number the bootloader reports (default 1)"},
        {"app-version", 0, Arg::Required, "X.Y.Z", "hold the flash's application as verified, of this version"},
        {"protocol", 0, Arg::Required, "1|2", "the protocol version to speak (default 2; 1: an older controller)"},
        {"quiet", 'q', Arg::None, nullptr, "print nothing but errors"},
        {"verbose", 'v', Arg::None, nullptr, "report hosts coming and going, and faults firing, on stderr"},
    },
    {},
    kEpilogue.c_str()};

// Being [[noreturn]] is what lets callers use a value right after the check, such as *n after
// testing !n, with no else branch.
[[noreturn]] void refuse(const std::string &why) { cmdline::usageError(kProgram, why); }

// Hands the value back unchanged once it passes. Length is counted in bytes, not characters, and
// an empty value is refused first, so a caller may look at the first character of the result.
std::string text(const std::string &option, const std::string &value, std::size_t maxLength) {
    if (value.empty()) refuse("--" + option + " is empty");
    if (value.size() > maxLength) refuse("--" + option + " is longer than " + std::to_string(maxLength) + " bytes");
    if (cmdline::hasControlCharacter(value)) refuse("--" + option + " holds a control character");
    return value;
}

// Splits the text at its first '@', finds the kind and stores N in the optional that belongs to
// it: "stall@3" gives kind "stall" and sets stallAt to 3. An optional left unset means that the
// fault never fires.
void addFault(emu::Options &o, const std::string &spec) {
    const auto at = spec.find('@');
    if (at == std::string::npos) refuse("--fault " + spec + ": not KIND@N");
    const std::string kind = spec.substr(0, at);
    // In each row exactly one of report and flash is set: report for a fault that counts received
    // reports, flash for one tied to a page or byte of the application region.
    struct Kind {
        const char *name;
        std::uint64_t first, last;  // the N at which it can fire
        std::optional<unsigned> *report;
        std::optional<std::size_t> *flash;
    };
    // N counts writes to the record pages here, not reports, and is kept with the flash faults.
    // Counting starts at 1, so 0 is refused.
    if (kind == "record-cut") {
        auto n = cmdline::unsignedNumber(spec.substr(at + 1), UINT_MAX);
        if (!n || *n < 1) refuse("--fault " + spec + ": N must be a number from 1 to " + std::to_string(UINT_MAX));
        if (o.flashFaults.recordCutAt) refuse("--fault record-cut given twice");
        o.flashFaults.recordCutAt = static_cast<unsigned>(*n);
        return;
    }
    // Reports are numbered from 1, but pages and bytes from 0, so the last valid page is one less
    // than their number: with 246 pages, erase-fail takes 0 to 245. UINT_MAX as the upper limit
    // keeps the later cast to unsigned from losing bits.
    const Kind kinds[] = {
        {"vanish", 1, UINT_MAX, &o.vanishAt, nullptr},
        {"stall", 1, UINT_MAX, &o.stallAt, nullptr},
        {"garbage", 1, UINT_MAX, &o.garbageAt, nullptr},
        {"cut", 1, UINT_MAX, &o.cutAt, nullptr},
        {"pause", 1, UINT_MAX, &o.pauseAt, nullptr},
        {"erase-fail", 0, isp::device::kAppPages - 1, nullptr, &o.flashFaults.eraseFailPage},
        {"bitflip", 0, isp::device::kAppSize - 1, nullptr, &o.flashFaults.bitflipAddress},
    };
    for (const auto &k : kinds) {
        if (kind != k.name) continue;
        // The upper limit is passed to the number parser; the lower one is tested on the next
        // line.
        auto n = cmdline::unsignedNumber(spec.substr(at + 1), k.last);
        if (!n || *n < k.first)
            refuse("--fault " + spec + ": N must be a number from " + std::to_string(k.first) + " to " +
                   std::to_string(k.last));
        // This tests whether the optional holds a value, not whether the value is non-zero, so a
        // second erase-fail after erase-fail@0 is still caught.
        if ((k.report && *k.report) || (k.flash && *k.flash)) refuse("--fault " + kind + " given twice");
        if (k.report) *k.report = static_cast<unsigned>(*n);
        else *k.flash = static_cast<std::size_t>(*n);
        return;
    }
    // Reached only when no row matched, since a matching row returns or refuses.
    refuse("--fault " + spec + ": unknown kind " + kind);
}

// --app-version's text, in the one form every part reads.
std::optional<isp::proto::HeldVersion> versionNumber(const std::string &text) {
    const auto v = isp::parseVersion(text);
    if (!v) return std::nullopt;
    return isp::proto::HeldVersion{true, v->major, v->minor, v->patch};
}

}  // namespace

namespace emu {

// The defaults for name and serial hold the process id, so emulators running side by side differ
// without being told to. They are set before the loop, which overwrites them with what was given.
Options parseOptions(int argc, char **argv) {
    auto args = cmdline::parse(kProgram, argc, argv);
    if (!args.operands.empty()) refuse("unexpected argument " + args.operands[0]);
    Options o;
    o.name = "emu-" + std::to_string(::getpid());
    o.serial = "EMU" + std::to_string(::getpid());
    for (const auto &given : args.options) {
        const std::string &name = given.name;
        // An option given without an argument reads as an empty string here; where that differs
        // from an empty argument, given.value is asked instead.
        const std::string value = given.value.value_or("");
        if (name == "flash") o.flashPath = text(name, value, PATH_MAX);
        else if (name == "serial") o.serial = text(name, value, 378);  // USB: 126 characters, 3 bytes each at most
        else if (name == "name") {
            // The name becomes one folder name below the gadget folder in configfs, hence no '/'.
            // nameGiven records that the user chose it, as otherwise UsbGadget::findUdc() makes a
            // name from the UDC.
            o.name = text(name, value, 64);
            o.nameGiven = true;
            if (o.name.find('/') != std::string::npos || o.name[0] == '.')
                refuse("--name " + o.name + ": no '/' and no leading '.'");
        } else if (name == "usb-gadget") {
            // A bare --usb-gadget stores an empty name, which findUdc() takes as the first UDC. An
            // argument that is present but empty goes through text() and is refused.
            o.usbGadget = given.value ? text(name, value, NAME_MAX) : "";
            // rfind with position 0 looks at the start only, and is well defined for the empty
            // name too.
            if (o.usbGadget->find('/') != std::string::npos || o.usbGadget->rfind('.', 0) == 0)
                refuse("--usb-gadget=" + value + ": a name in /sys/class/udc, no '/' and no leading '.'");
        } else if (name == "interfaces") {
            auto n = cmdline::unsignedNumber(value, 2);
            if (!n || *n < 1) refuse("--interfaces " + value + ": 1 or 2");
            o.interfaces = static_cast<int>(*n);
        } else if (name == "fast") o.fast = true;
        else if (name == "quiet") o.quiet = true;
        else if (name == "verbose") o.verbose = true;
        else if (name == "app-product") {
            // The prefix is optional: "8022" is parsed as "0x8022", and "0x8022" as it stands.
            // Without the added prefix, plain digits would not be marked as hex.
            const bool prefixed = value.rfind("0x", 0) == 0 || value.rfind("0X", 0) == 0;
            auto n = cmdline::unsignedNumber(prefixed ? value : "0x" + value, 0xFFFF);
            if (!n) refuse("--app-product " + value + ": a product id of at most four hex digits");
            o.appProduct = static_cast<std::uint16_t>(*n);
        } else if (name == "fault") addFault(o, value);
        else if (name == "board") {
            auto n = cmdline::unsignedNumber(value, 0xFFFF);
            if (!n || *n < 1) refuse("--board " + value + ": a number from 1 to 65535 (0 is for files: any board)");
            o.identity.board = static_cast<std::uint16_t>(*n);
        } else if (name == "protocol") {
            auto n = cmdline::unsignedNumber(value, 2);
            if (!n || *n < 1) refuse("--protocol " + value + ": 1 or 2");
            o.identity.protocol = static_cast<std::uint8_t>(*n);
        } else if (name == "app-version") {
            auto v = versionNumber(value);
            if (!v) refuse("--app-version " + value + ": not MAJOR.MINOR.PATCH, each a number up to 65535");
            o.appVersion = v;
        }
    }
    // Tested after the loop, so --protocol 1 is caught whether it comes before or after
    // --app-version.
    if (o.appVersion && o.identity.protocol < 2)
        refuse("--app-version needs --protocol 2: protocol 1 keeps no version");
    // configfs takes a USB string of at most 126 bytes.
    if (o.usbGadget && o.serial.size() > 126) refuse("--serial is longer than the 126 bytes a USB gadget takes");
    return o;
}

}  // namespace emu
