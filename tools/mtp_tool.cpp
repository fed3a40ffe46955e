// corvane-mtp: makes and inspects .mtp firmware files.
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/crc32.h"
#include "protocol/device.h"
#include "protocol/ihex.h"
#include "protocol/input_file.h"
#include "protocol/mtp_file.h"
#include "program/command_line.h"
#include "program/json.h"
#include "program/streams.h"
#include "tools/atomic_file.h"

namespace tools {
namespace {

namespace cmdline = program::cmdline;
namespace json = program::json;

using Option = cmdline::Option;
using Arg = Option::Argument;

enum Exit { kOk = 0, kRefused = 1 };

const cmdline::Program kMtp{
    "corvane-mtp",
    "[OPTION]... pack INPUT -o OUTPUT.mtp [--version X.Y.Z [--board N]]\n"
    "  or:  corvane-mtp [OPTION]... info FILE.mtp",
    "Make a .mtp firmware file for the Tessaro controller from a raw binary or an\n"
    "Intel HEX image (told apart by content, whatever the file is called), or\n"
    "check one and show what it holds.",
    {
        {"output", 'o', Arg::Required, "FILE", "pack: write the firmware file here (replaced only when complete)"},
        {"address", 'a', Arg::Required, "N", "pack: load address of a raw binary (decimal or 0x hex; default 0)"},
        {"version", 0, Arg::Required, "X.Y.Z",
         "pack: make a format 2 file for firmware version X.Y.Z (without it, format 1)"},
        {"board", 'b', Arg::Required, "N", "pack: the board the firmware is for, as the controller reports it (default 0: any board)"},
        {"json", 'j', Arg::None, nullptr, "info: print one JSON document on stdout"},
        {"quiet", 'q', Arg::None, nullptr, "print nothing but errors"},
        {"verbose", 'v', Arg::None, nullptr, "say which kind of input pack read"},
    },
    {
        {"pack", "INPUT", "make OUTPUT.mtp from INPUT, a raw binary or Intel HEX"},
        {"info", "FILE.mtp", "check FILE.mtp and show what it holds"},
    },
    "Exit status:\n"
    "  0  the file was written, or is a valid firmware file\n"
    "  1  the input or the file was refused, or could not be written\n"
    "  2  the command line was wrong\n"};

struct Settings {
    bool quiet = false, verbose = false, json = false;
};

int refuse(const std::string &why) {
    std::fprintf(stderr, "corvane-mtp: %s\n", why.c_str());
    return kRefused;
}

std::string regionText() { return std::to_string(isp::device::kAppSize) + "-byte application region"; }

int pack(const cmdline::Parsed &args, const Settings &settings) {
    if (args.operands.size() != 2) cmdline::usageError(kMtp, "pack takes one INPUT file");
    const std::string input = args.operands[1];
    auto output = args.last("output");
    if (!output) cmdline::usageError(kMtp, "pack needs -o OUTPUT.mtp");
    std::optional<std::uint32_t> address;
    if (auto text = args.last("address")) {
        auto n = cmdline::unsignedNumber(*text, isp::device::kAppSize - 1);
        if (!n) cmdline::usageError(kMtp, "--address " + *text + ": not an address in the " + regionText());
        address = static_cast<std::uint32_t>(*n);
    }
    std::optional<isp::mtp::FirmwareVersion> version;
    if (auto text = args.last("version")) {
        version = isp::mtp::parseVersion(*text);
        if (!version) cmdline::usageError(kMtp, "--version " + *text + ": not a version X.Y.Z (each part 0..65535)");
    }
    std::uint16_t board = 0;
    if (auto text = args.last("board")) {
        if (!version) cmdline::usageError(kMtp, "--board needs --version: only a format 2 file names its board");
        auto n = cmdline::unsignedNumber(*text, 0xFFFF);
        if (!n) cmdline::usageError(kMtp, "--board " + *text + ": not a board number 0..65535");
        board = static_cast<std::uint16_t>(*n);
    }

    const std::size_t cap = 4 * 1024 * 1024;  // far above any sensible HEX text
    auto read = isp::readInputFile(input, cap);
    if (auto *why = std::get_if<std::string>(&read)) return refuse(*why);
    auto &bytes = std::get<std::vector<std::uint8_t>>(read);

    std::vector<std::uint8_t> data;
    std::uint32_t base = address.value_or(0);
    // HEX is text, whatever it was saved as: a byte-order mark or UTF-16 make
    // it no binary.
    const auto text = isp::ihex::decodeText(bytes);
    if (isp::ihex::looksLikeHex(text.bytes)) {
        const std::string kind = *text.encoding ? std::string("Intel HEX (") + text.encoding + ")" : "Intel HEX";
        if (address) return refuse(input + ": is " + kind + ", whose records place the data: --address does not apply");
        if (text.cutShort) return refuse(input + ": is " + kind + " with an odd number of bytes: cut short");
        auto result = isp::ihex::parse(std::string(text.bytes.begin(), text.bytes.end()), isp::device::kAppSize);
        if (auto *why = std::get_if<std::string>(&result)) return refuse(input + ": " + kind + " " + *why);
        auto &image = std::get<isp::ihex::Image>(result);
        base = image.base;
        data = std::move(image.data);
        if (settings.verbose) std::fprintf(stderr, "corvane-mtp: %s: read as %s\n", input.c_str(), kind.c_str());
    } else {
        data = std::move(bytes);
        if (settings.verbose) std::fprintf(stderr, "corvane-mtp: %s: read as a raw binary\n", input.c_str());
    }
    if (data.empty()) return refuse(input + ": is empty");
    if (data.size() > isp::device::kAppSize - base)
        return refuse(input + ": " + std::to_string(data.size()) + " bytes at " + isp::hexText(base, 4) +
                      " do not fit the " + regionText());

    auto file = version ? isp::mtp::build2(data, base, *version, board) : isp::mtp::build(data, base);
    if (auto why = tools::writeAtomically(*output, file)) return refuse(*why);
    if (!settings.quiet) {
        std::printf("%s: %zu bytes at %s, CRC-32 %s", output->c_str(), data.size(), isp::hexText(base, 4).c_str(),
                    isp::hexText(isp::crc32(data), 8).c_str());
        if (version)
            std::printf(", version %s, %s", isp::mtp::versionText(*version).c_str(),
                        board ? ("board " + std::to_string(board)).c_str() : "any board");
        std::printf("\n");
    }
    return kOk;
}

int info(const cmdline::Parsed &args, const Settings &settings) {
    if (args.operands.size() != 2) cmdline::usageError(kMtp, "info takes one FILE.mtp");
    const std::string path = args.operands[1];
    auto result = isp::mtp::load(path.c_str());
    if (auto *why = std::get_if<std::string>(&result)) {
        // Under --json the document is the whole answer, the error included.
        if (settings.json) {
            std::printf("%s\n", json::Object().addText("file", path).add("ok", false).add("error", *why).str().c_str());
            return kRefused;
        }
        // load()'s reason starts with the file's name.
        return refuse("REJECTED: " + *why);
    }
    const auto &image = std::get<isp::mtp::Image>(result);
    char device[16];
    std::snprintf(device, sizeof device, "%04x:%04x", image.vendorId, image.productId);
    if (settings.json) {
        std::printf("%s\n", json::Object()
                                .addText("file", path)
                                .add("ok", true)
                                .add("format_version", static_cast<int>(image.formatVersion))
                                .add("device", device)
                                .add("image_size", static_cast<std::int64_t>(image.data.size()))
                                .add("first_address", static_cast<std::int64_t>(image.loadAddress))
                                .add("last_address", static_cast<std::int64_t>(image.lastAddress()))
                                .add("pages", static_cast<std::int64_t>(image.pageCount()))
                                .add("crc32", isp::hexText(image.crc, 8))
                                .str()
                                .c_str());
    } else if (!settings.quiet) {
        std::printf(
            "%s: OK\n  format version %u\n  device %s\n  image %zu bytes, 0x%04X..0x%04X, %u pages\n"
            "  CRC-32 %s\n",
            path.c_str(), image.formatVersion, device, image.data.size(), image.loadAddress, image.lastAddress(),
            image.pageCount(), isp::hexText(image.crc, 8).c_str());
    }
    return kOk;
}

}  // namespace

int run(int argc, char **argv) {
    auto args = cmdline::parse(kMtp, argc, argv);
    Settings settings{args.has("quiet"), args.has("verbose"), args.has("json")};
    if (args.operands.empty()) cmdline::usageError(kMtp, "no command given (pack or info)");
    const std::string &command = args.operands[0];
    if (command == "pack") {
        if (settings.json) cmdline::usageError(kMtp, "--json applies to info only");
        return pack(args, settings);
    }
    if (args.has("output") || args.has("address") || args.has("version") || args.has("board"))
        cmdline::usageError(kMtp, "-o, --address, --version and --board apply to pack only");
    if (command == "info") return info(args, settings);
    cmdline::usageError(kMtp, "unknown command " + command);
}

}  // namespace tools

int main(int argc, char **argv) {
    program::streams::start("corvane-mtp");
    return program::streams::finish(tools::run(argc, argv));
}
