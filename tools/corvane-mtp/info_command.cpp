/*
 * Reads a firmware file, checks its signatures against the installed trusted keys and prints the
 * findings as text or as one JSON document. load() gives both the parsed image and the raw bytes,
 * and checkTrust() weighs the image against the key store. Its verdict decides the OK or REFUSED
 * shown, the reason's word and the exit status alike, so that these agree. A file that cannot be
 * loaded is refused before the key folders are read.
 */
#include <string>
#include <vector>

#include "program/json.h"
#include "protocol/bytes.h"
#include "protocol/mtp_file.h"
#include "protocol/sha256.h"
#include "tools/corvane-mtp/commands.h"
#include "trust/signature_check.h"
#include "trust/trust_store.h"

namespace tools::mtp {

namespace cmdline = program::cmdline;
namespace json = program::json;

namespace {

// The key folders' notes, on stderr: what is there and is no key.
void showKeyNotes(const isp::trust::Store &store, const Settings &settings) {
    if (settings.quiet) return;
    for (const auto &note : store.notes) std::fprintf(stderr, "corvane-mtp: trusted keys: %s\n", note.c_str());
}

// The word that scripts see as "reason" and people see in the REFUSED line. "none" belongs to an
// accepted file, for which info() prints no reason.
const char *verdictWord(isp::mtp::TrustVerdict::Kind kind) {
    switch (kind) {
    case isp::mtp::TrustVerdict::Kind::Accepted: return "none";
    case isp::mtp::TrustVerdict::Kind::BadSignature: return "bad-signature";
    case isp::mtp::TrustVerdict::Kind::Untrusted: return "untrusted";
    }
    // Reached only by a value outside the listed kinds. The switch has no default, so that a
    // compiler can warn when a new kind is not handled.
    return "unknown";
}

}  // namespace

int info(const cmdline::Parsed &args, const Settings &settings) {
    // The command's own name counts as the first operand: "info a.mtp" makes two, and the file is
    // operands[1].
    if (args.operands.size() != 2) cmdline::usageError(kMtp, "info takes one FILE.mtp");
    const std::string path = args.operands[1];
    std::vector<std::uint8_t> bytes;
    // The raw bytes are kept beside the parsed image because the whole file's hash is taken from
    // them below.
    auto result = isp::mtp::load(path.c_str(), &bytes);
    if (auto *why = std::get_if<std::string>(&result)) {
        // Under --json the document is the whole answer, the error included.
        if (settings.json) {
            std::printf("%s\n", json::Object()
                                    .addText("file", path)
                                    .add("ok", false)
                                    .add("reason", "bad-file")
                                    .add("error", *why)
                                    .str()
                                    .c_str());
            // Returned directly and not through refuse(), which would say the error a second time
            // on stderr.
            return kRefused;
        }
        // load()'s reason starts with the file's name.
        return refuse("REJECTED: " + *why);
    }
    const auto &image = std::get<isp::mtp::Image>(result);
    const auto store = isp::trust::read();
    showKeyNotes(store, settings);
    const auto verdict = isp::mtp::checkTrust(image, store);
    const bool accepted = verdict.kind == isp::mtp::TrustVerdict::Kind::Accepted;
    // Two four-digit hex numbers, the colon and the ending null take 10 of the 16 bytes; 0x12 and
    // 0xAB give "0012:00ab".
    char device[16];
    std::snprintf(device, sizeof device, "%04x:%04x", image.vendorId, image.productId);
    // The whole file's, as sha256sum and the records say it, and the image's,
    // as the header names it and a flash's document says it.
    const std::string fileSha256 = isp::hex(isp::sha256(bytes)), imageSha256 = isp::hex(image.sha256);
    if (settings.json) {
        json::Array signatures;
        // The verdict's entries are read with the image's index, so checkTrust() has to give one
        // for each signature, in the same order.
        for (std::size_t i = 0; i < image.signatures.size(); ++i)
            signatures.push_back(json::Object()
                                     .add("key_id", isp::keys::keyIdText(image.signatures[i].keyId))
                                     .add("trusted", verdict.signatures[i].trusted)
                                     .add("revoked", verdict.signatures[i].revoked)
                                     .add("holds", verdict.signatures[i].holds));
        json::Object doc;
        doc.addText("file", path)
            .add("ok", accepted)
            .add("format_version", static_cast<int>(image.formatVersion))
            .add("device", device);
        // Version and board come together: a file without a version has null for both. A board of
        // 0 stays the number 0 here, where the text form says "any".
        if (image.version) doc.add("version", isp::mtp::versionText(*image.version)).add("board", image.board);
        else doc.addNull("version").addNull("board");
        doc.add("image_size", static_cast<std::int64_t>(image.data.size()))
            .add("first_address", static_cast<std::int64_t>(image.loadAddress))
            .add("last_address", static_cast<std::int64_t>(image.lastAddress()))
            .add("pages", static_cast<std::int64_t>(image.pageCount()))
            .add("crc32", isp::hexText(image.crc, 8))
            .add("file_sha256", fileSha256)
            .add("image_sha256", imageSha256)
            .add("sha256", imageSha256)  // image_sha256's earlier name, for the scripts that read it
            .add("signatures", std::move(signatures))
            .add("trusted_keys", static_cast<std::int64_t>(store.liveKeys()));
        // These two fields are there only for a refused file. The path goes in front of the
        // reason, as load()'s errors have it too.
        if (!accepted) doc.add("reason", verdictWord(verdict.kind)).add("error", path + ": " + verdict.reason);
        std::printf("%s\n", doc.str().c_str());
    } else if (!settings.quiet) {
        std::printf("%s: %s\n  format version %u\n", path.c_str(), accepted ? "OK" : "REFUSED", image.formatVersion);
        if (image.version)
            std::printf("  version %s\n  board %s\n", isp::mtp::versionText(*image.version).c_str(),
                        image.board ? std::to_string(image.board).c_str() : "any");
        std::printf(
            "  device %s\n  image %zu bytes, 0x%04X..0x%04X, %u pages\n  CRC-32 %s\n  file SHA-256 %s\n  image SHA-256 "
            "%s\n",
            device, image.data.size(), image.loadAddress, image.lastAddress(), image.pageCount(),
            isp::hexText(image.crc, 8).c_str(), fileSha256.c_str(), imageSha256.c_str());
        // An empty signature list is mentioned only for a format version other than
        // kFormatVersion.
        if (image.formatVersion != isp::mtp::kFormatVersion && image.signatures.empty())
            std::printf("  no signature\n");
        for (std::size_t i = 0; i < image.signatures.size(); ++i) {
            const auto &state = verdict.signatures[i];
            // Revoked is asked first, so a key that is both trusted and revoked shows as REVOKED.
            // Whether the signature holds is a separate finding: a signature by an unknown key can
            // still hold.
            std::printf("  signature %zu: key %s, %s, %s\n", i + 1,
                        isp::keys::keyIdText(image.signatures[i].keyId).c_str(),
                        state.revoked   ? "REVOKED"
                        : state.trusted ? "trusted"
                                        : "not a trusted key",
                        state.holds ? "holds" : "DOES NOT HOLD");
        }
        std::printf("  trusted keys installed: %zu\n", store.liveKeys());
    }
    // The exit status follows the verdict in every output mode. The line on stderr is left out
    // under --json, whose document has the reason already, but is printed under --quiet.
    if (!accepted) {
        if (!settings.json)
            std::fprintf(stderr, "corvane-mtp: REFUSED (%s): %s: %s\n", verdictWord(verdict.kind), path.c_str(),
                         verdict.reason.c_str());
        return kRefused;
    }
    return kOk;
}

}  // namespace tools::mtp
