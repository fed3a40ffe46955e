/*
 * Turns a raw binary or an Intel HEX text into a firmware file. The options are settled first, the
 * version ahead of those that depend on it, and a signing key is opened before the input is read.
 * The input is then classified by content, giving the data and its base address, and the two are
 * checked against the application region. Only after the last check is the file built, signed if
 * asked, and written by one atomic replacement, so a refusal leaves an existing output alone.
 */
#include <optional>
#include <string>
#include <vector>

#include "posix/atomic_file.h"
#include "protocol/bytes.h"
#include "protocol/crc32.h"
#include "protocol/device.h"
#include "protocol/ihex.h"
#include "protocol/input_file.h"
#include "protocol/mtp_file.h"
#include "tools/corvane-mtp/commands.h"
#include "tools/corvane-mtp/secret_key_file.h"

namespace tools::mtp {

namespace cmdline = program::cmdline;
namespace {

std::string regionText() { return std::to_string(isp::device::kAppSize) + "-byte application region"; }

}  // namespace

int pack(const cmdline::Parsed &args, const Settings &settings) {
    // The command word is itself operands[0], so one INPUT makes two operands.
    if (args.operands.size() != 2) cmdline::usageError(kMtp, "pack takes one INPUT file");
    const std::string input = args.operands[1];
    auto output = args.last("output");
    if (!output) cmdline::usageError(kMtp, "pack needs -o OUTPUT.mtp");
    std::optional<std::uint32_t> address;
    if (auto text = args.last("address")) {
        // The second argument is the largest value taken. The region's last address is the limit,
        // so a base given here is below kAppSize and the subtraction in the fit check cannot wrap.
        auto n = cmdline::unsignedNumber(*text, isp::device::kAppSize - 1);
        if (!n) cmdline::usageError(kMtp, "--address " + *text + ": not an address in the " + regionText());
        address = static_cast<std::uint32_t>(*n);
    }
    std::optional<isp::mtp::FirmwareVersion> version;
    if (auto text = args.last("version")) {
        version = isp::mtp::parseVersion(*text);
        if (!version) cmdline::usageError(kMtp, "--version " + *text + ": not a version X.Y.Z (each part 0..65535)");
    }
    std::optional<isp::ed25519::SecretKey> signer;
    if (auto keyPath = args.last("sign")) {
        if (!version) cmdline::usageError(kMtp, "--sign needs --version: only a format 2 file carries signatures");
        auto key = readSecretKey(*keyPath, args.last("passphrase-file"));
        if (auto *why = std::get_if<std::string>(&key)) return refuse(*why);
        signer.emplace(std::get<isp::ed25519::SecretKey>(key));
    }
    // 0 means any board, so --board 0 gives the same file as leaving the option out.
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
        // encoding is a C string; an empty one means the text needs no special mention in the
        // messages.
        const std::string kind = *text.encoding ? std::string("Intel HEX (") + text.encoding + ")" : "Intel HEX";
        // Tests the option, not base, so that an explicit --address 0 is refused as well.
        if (address) return refuse(input + ": is " + kind + ", whose records place the data: --address does not apply");
        if (text.cutShort) return refuse(input + ": is " + kind + " with an odd number of bytes: cut short");
        auto result = isp::ihex::parse(std::string(text.bytes.begin(), text.bytes.end()), isp::device::kAppSize);
        if (auto *why = std::get_if<std::string>(&result)) return refuse(input + ": " + kind + " " + *why);
        auto &image = std::get<isp::ihex::Image>(result);
        base = image.base;
        data = std::move(image.data);
        if (settings.verbose) std::fprintf(stderr, "corvane-mtp: %s: read as %s\n", input.c_str(), kind.c_str());
    } else {
        // A raw binary is packed from the bytes as read, not from the decoded text.
        data = std::move(bytes);
        if (settings.verbose) std::fprintf(stderr, "corvane-mtp: %s: read as a raw binary\n", input.c_str());
    }
    if (data.empty()) return refuse(input + ": is empty");
    // Compares with the room left after base instead of adding base to the size: 1000 bytes at
    // 0x0100 fit only if kAppSize is at least 1256.
    if (data.size() > isp::device::kAppSize - base)
        return refuse(input + ": " + std::to_string(data.size()) + " bytes at " + isp::hexText(base, 4) +
                      " do not fit the " + regionText());

    auto file = version ? isp::mtp::build2(data, base, *version, board) : isp::mtp::build(data, base);
    // The signature is computed over the file as it stands, before appendSignature makes it
    // longer.
    if (signer) isp::mtp::appendSignature(file, isp::ed25519::signatureBlock(*signer, file));
    if (auto why = isp::posix::writeAtomically(*output, file)) return refuse(*why);
    if (!settings.quiet) {
        // The size and CRC-32 are those of the firmware data alone, without header or signatures.
        std::printf("%s: %zu bytes at %s, CRC-32 %s", output->c_str(), data.size(), isp::hexText(base, 4).c_str(),
                    isp::hexText(isp::crc32(data), 8).c_str());
        if (version)
            std::printf(", version %s, %s", isp::mtp::versionText(*version).c_str(),
                        board ? ("board " + std::to_string(board)).c_str() : "any board");
        if (signer) std::printf(", signed by key %s", keyIdOf(signer->publicKey()).c_str());
        std::printf("\n");
    }
    return kOk;
}

}  // namespace tools::mtp
