// corvane-mtp: makes and inspects .mtp firmware files.
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sodium.h>
#include <string>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/crc32.h"
#include "protocol/device.h"
#include "protocol/ihex.h"
#include "protocol/sha256.h"
#include "protocol/input_file.h"
#include "trust/ed25519.h"
#include "trust/key_file.h"
#include "trust/sealed_key.h"
#include "protocol/mtp_file.h"
#include "trust/signature_check.h"
#include "trust/trust_store.h"
#include "program/command_line.h"
#include "program/json.h"
#include "program/streams.h"
#include "posix/atomic_file.h"
#include "tools/key_package.h"
#include "tools/mtp_feed.h"
#include "tools/mtp_keys.h"
#include "tools/passphrase.h"
#include "tools/secret_key_file.h"
#include "tools/new_file.h"

namespace tools {
namespace {

namespace cmdline = program::cmdline;
namespace json = program::json;

using Option = cmdline::Option;
using Arg = Option::Argument;

// What the commands return. A wrong command line is not among these, because usageError ends the
// run itself.
enum Exit { kOk = 0, kRefused = 1 };

// The one table that parsing and usage errors work from. It does not say which option belongs to
// which command except in the help texts, so a new option also needs its check in run(). A 0 in
// the second field means the option has no short letter.
const cmdline::Program kMtp{
    "corvane-mtp",
    "[OPTION]... pack INPUT -o OUTPUT.mtp\n"
    "  or:  corvane-mtp [OPTION]... pack INPUT -o OUT.mtp --version X.Y.Z\n"
    "  or:  corvane-mtp [OPTION]... sign FILE.mtp --key NAME.key\n"
    "  or:  corvane-mtp [OPTION]... info FILE.mtp\n"
    "  or:  corvane-mtp [OPTION]... keygen NAME\n"
    "  or:  corvane-mtp [OPTION]... keys [KEYFILE]\n"
    "  or:  corvane-mtp [OPTION]... keys --id KEYFILE\n"
    "  or:  corvane-mtp [OPTION]... key-package NAME.pub [--version X.Y.Z]\n"
    "  or:  corvane-mtp feed COMMAND FEED... (corvane-mtp feed --help)",
    "Make a .mtp firmware file for the Tessaro controller from a raw binary or an\n"
    "Intel HEX image (told apart by content, whatever the file is called), sign\n"
    "one, or check one and show what it holds. Trusted public keys are read from\n"
    "the folder CORVANE_TRUSTED_KEYS names, else from /usr/share/corvane/keys and\n"
    "/etc/corvane/keys.",
    {
        {"output", 'o', Arg::Required, "FILE",
         "pack: write the firmware file here (replaced only when complete); keys KEYFILE: write the secret key's "
         "public half here (never over a file)"},
        {"address", 'a', Arg::Required, "N", "pack: load address of a raw binary (decimal or 0x hex; default 0)"},
        {"version", 0, Arg::Required, "X.Y.Z",
         "pack: make a format 2 file for firmware version X.Y.Z (without it, format 1)"},
        {"board", 'b', Arg::Required, "N",
         "pack: the board the firmware is for, as the controller reports it (default 0: any board)"},
        {"sign", 's', Arg::Required, "FILE", "pack: sign the format 2 file with this secret key (NAME.key)"},
        {"key", 'k', Arg::Required, "FILE", "sign: the secret key (NAME.key) to sign with"},
        {"passphrase-file", 0, Arg::Required, "FILE",
         "keygen, sign, pack --sign: the secret key's passphrase is the first line of FILE (else asked on the "
         "terminal)"},
        {"no-passphrase", 0, Arg::None, nullptr, "keygen: write the secret key unencrypted, as corvane 1.2 did"},
        {"json", 'j', Arg::None, nullptr, "info, keys: print one JSON document on stdout"},
        {"id", 0, Arg::None, nullptr, "keys KEYFILE: print the key's id alone, as a revoked list takes it"},
        {"feed", 0, Arg::Required, "URL", "key-package: the vendor's release feed, for corvane to follow"},
        {"feed-root", 0, Arg::Required, "FILE", "key-package --feed: the feed's first trusted root (1.root.json)"},
        {"quiet", 'q', Arg::None, nullptr, "print nothing but errors"},
        {"verbose", 'v', Arg::None, nullptr, "say which kind of input pack read"},
    },
    {
        {"pack", "INPUT", "make OUTPUT.mtp from INPUT, a raw binary or Intel HEX"},
        {"sign", "FILE.mtp", "add a signature by --key to the format 2 FILE.mtp"},
        {"info", "FILE.mtp", "check FILE.mtp, its signatures and whether it is trusted"},
        {"keygen", "NAME",
         "make a key pair: NAME.key (secret, mode 0600, sealed under a passphrase asked twice) and NAME.pub"},
        {"keys", "[KEYFILE]",
         "list the trusted keys, where each came from, the revoked and what was passed over; with KEYFILE, the id "
         "of that public or secret key"},
        {"key-package", "NAME.pub",
         "write corvane-keys-NAME_VERSION_all.deb here, a Debian package that installs the key into "
         "/usr/share/corvane/keys/ (--version: the package's, default 1.0)"},
        {"feed", "COMMAND FEED", "publish a release feed: create, add, timestamp, rotate, verify (feed --help)"},
    },
    "Exit status:\n"
    "  0  the file was written, or is a valid firmware file that corvane would load\n"
    "  1  the input or the file was refused, or could not be written; keys: a key\n"
    "     folder could not be read whole, so every file is refused as untrusted\n"
    "  2  the command line was wrong\n"};

// Read from the options once in run() and passed down unchanged.
struct Settings {
    // quiet and json may both be set. info looks at json first, so its document is printed even
    // under --quiet.
    bool quiet = false, verbose = false, json = false;
};

// Returns the status as well as printing, so that a command can end with return refuse(...). It
// takes no Settings: the reason is shown under --quiet too.
int refuse(const std::string &why) {
    std::fprintf(stderr, "corvane-mtp: %s\n", why.c_str());
    return kRefused;
}

std::string regionText() { return std::to_string(isp::device::kAppSize) + "-byte application region"; }

// The id is computed from the key itself, so the same key shows the same id in the output of
// keygen, sign and pack.
std::string keyIdOf(const isp::mtp::PublicKey &key) { return isp::keys::keyIdText(isp::ed25519::keyId(key)); }

// The key folders' notes, on stderr: what is there and is no key.
void showKeyNotes(const isp::trust::Store &store, const Settings &settings) {
    // Only --quiet silences the notes. Under --json they still appear, but on stderr, which leaves
    // stdout a single document.
    if (settings.quiet) return;
    for (const auto &note : store.notes) std::fprintf(stderr, "corvane-mtp: trusted keys: %s\n", note.c_str());
}

// The word for a verdict, used as the document's reason under --json and in the REFUSED line
// otherwise. info asks for it only when the file was not accepted, so "none" does not show up
// there.
const char *verdictWord(isp::mtp::TrustVerdict::Kind kind) {
    switch (kind) {
    case isp::mtp::TrustVerdict::Kind::Accepted: return "none";
    case isp::mtp::TrustVerdict::Kind::BadSignature: return "bad-signature";
    case isp::mtp::TrustVerdict::Kind::Untrusted: return "untrusted";
    }
    // Reached only by a value outside the cases above. With no default label, a compiler can warn
    // when a new kind is added and not handled.
    return "unknown";
}

// Makes the key pair in memory, turns the secret into text, sealed or plain, and only then touches
// the disk. The secret file is written first and the public one second; both refuse to replace a
// file that exists.
int keygen(const cmdline::Parsed &args, const Settings &settings) {
    if (args.operands.size() != 2) cmdline::usageError(kMtp, "keygen takes one NAME");
    const std::string name = args.operands[1];
    // An empty name would otherwise make files called just ".key" and ".pub".
    if (name.empty()) cmdline::usageError(kMtp, "keygen: the NAME is empty");
    // The name may include a folder: "vendor/a" gives "vendor/a.key" and "vendor/a.pub".
    const std::string secretPath = name + ".key", publicPath = name + ".pub";
    const bool sealed = !args.has("no-passphrase");
    // Found out before a key is generated, so that a run without a terminal ends with the options
    // that would help.
    if (sealed && !args.has("passphrase-file") && !tools::haveTerminal())
        return refuse(
            "keygen: no terminal to ask for a passphrase: give --passphrase-file FILE, or --no-passphrase "
            "for a key written unencrypted");
    const auto key = isp::ed25519::SecretKey::generate();
    std::string secret;
    if (sealed) {
        // The last argument has a terminal passphrase typed twice: a slip in a single entry would
        // seal the key under words its owner does not know. A passphrase file is read once.
        auto pass = tools::getPassphrase(args.last("passphrase-file"), secretPath, true);
        if (auto *why = std::get_if<std::string>(&pass)) return refuse("keygen: " + *why);
        secret = isp::keys::sealedKeyText(key, std::get<tools::Passphrase>(pass).text);
        // An empty text is how sealedKeyText reports failure. Without this test an empty secret
        // key file would be written.
        if (secret.empty()) return refuse("keygen: cannot seal the key: out of memory");
    } else {
        secret = isp::keys::secretKeyText(key);
    }
    const std::string pub = isp::keys::publicKeyText(key.publicKey());
    // Gives a view of the string's own bytes, not a copy, so the string must outlive the call that
    // uses it.
    const auto bytesOf = [](const std::string &text) {
        return std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    };
    auto why = tools::writeNewFile(secretPath, bytesOf(secret), 0600);
    // Wiped between the write and the look at its result, so that both outcomes clear the text.
    sodium_memzero(secret.data(), secret.size());
    if (why) return refuse(*why);
    // If NAME.pub already exists, this write fails, the new NAME.key is deleted and the old
    // NAME.pub stays untouched.
    if (auto whyPub = tools::writeNewFile(publicPath, bytesOf(pub), 0644)) {
        // The pair is made whole or not at all: the secret key just made goes.
        ::unlink(secretPath.c_str());
        return refuse(*whyPub + " (" + secretPath + " removed again)");
    }
    if (!settings.quiet)
        std::printf("%s: secret key (keep it private)\n%s: public key, id %s\n", secretPath.c_str(), publicPath.c_str(),
                    keyIdOf(key.publicKey()).c_str());
    return kOk;
}

// Adds a signature by --key to a format 2 file. Everything is checked on the loaded image, and the
// file on disk is replaced only at the end, so a refusal at any point before that changes nothing.
int sign(const cmdline::Parsed &args, const Settings &settings) {
    if (args.operands.size() != 2) cmdline::usageError(kMtp, "sign takes one FILE.mtp");
    const std::string path = args.operands[1];
    auto keyPath = args.last("key");
    if (!keyPath) cmdline::usageError(kMtp, "sign needs --key NAME.key");
    // The key comes before the file, so a passphrase may be asked for even when the file is then
    // refused.
    auto key = readSecretKey(*keyPath, args.last("passphrase-file"));
    if (auto *why = std::get_if<std::string>(&key)) return refuse(*why);
    // A reference into key, which therefore has to stay alive and unchanged until the signing is
    // done.
    const auto &signer = std::get<isp::ed25519::SecretKey>(key);
    // Through a link, the file it names is signed and replaced in its own
    // folder; the link stays as it was.
    char *resolved = ::realpath(path.c_str(), nullptr);
    // errno still belongs to realpath here. On success the call has allocated the buffer, which is
    // copied and freed just below.
    if (!resolved) return refuse(path + ": cannot find the file it names: " + std::strerror(errno));
    const std::string target = resolved;
    std::free(resolved);
    auto result = isp::mtp::load(target.c_str());
    if (auto *why = std::get_if<std::string>(&result)) return refuse(*why);
    const auto &image = std::get<isp::mtp::Image>(result);
    // kFormatVersion is the number of format 1, not of the newest format; pack makes format 2 when
    // given a version.
    if (image.formatVersion == isp::mtp::kFormatVersion)
        return refuse(path + ": is a format 1 file, which carries no signature: make it again with pack --version");
    // Signing a damaged file would vouch for it.
    const auto verdict = isp::mtp::checkTrust(image, isp::trust::Store{});
    // Checked against an empty store, so the verdict does not depend on the keys or revoked lists
    // installed here.
    if (verdict.kind != isp::mtp::TrustVerdict::Kind::Accepted) return refuse(path + ": " + verdict.reason);
    // Compares whole public keys, not their shorter ids. Signing twice with one key would use up a
    // place without adding a signer.
    for (const auto &sig : image.signatures)
        if (sig.publicKey == signer.publicKey())
            return refuse(path + ": already carries a signature by key " + keyIdOf(signer.publicKey()));
    // Tested before the new signature is added, so a file with kMaxSignatures - 1 still takes one
    // and ends up full.
    if (image.signatures.size() >= isp::mtp::kMaxSignatures)
        return refuse(path + ": already carries " + std::to_string(image.signatures.size()) +
                      " signatures, the most a file may");
    // The file is rebuilt instead of extended: first the bytes that signatures cover, then the old
    // signatures in their order, then the new one.
    std::vector<std::uint8_t> file = image.signedBytes;
    for (const auto &sig : image.signatures) isp::mtp::appendSignature(file, sig);
    // Signs image.signedBytes, not file, which by now may hold earlier signatures. All signers
    // thus vouch for the same bytes, whatever order they signed in.
    isp::mtp::appendSignature(file, isp::ed25519::signatureBlock(signer, image.signedBytes));
    // Written to the resolved target: replacing path itself could put a plain file where the link
    // was.
    if (auto why = isp::posix::writeAtomically(target, file)) return refuse(*why);
    if (!settings.quiet) {
        std::printf("%s: signed by key %s (%zu signatures)", path.c_str(), keyIdOf(signer.publicKey()).c_str(),
                    image.signatures.size() + 1);
        struct stat st {};
        // lstat looks at the link and not at what it points to, so the extra words appear only
        // when path is a link.
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            std::printf(", the file it names: %s", target.c_str());
        std::printf("\n");
    }
    return kOk;
}

// Builds a firmware file from INPUT in three steps: settle the options, reduce the input to data
// and a base address, then build, sign and write. Both kinds of input meet again at the emptiness
// and size checks, so those hold for HEX and raw alike.
int pack(const cmdline::Parsed &args, const Settings &settings) {
    if (args.operands.size() != 2) cmdline::usageError(kMtp, "pack takes one INPUT file");
    const std::string input = args.operands[1];
    auto output = args.last("output");
    // output is used further down without another test, which relies on usageError not returning.
    if (!output) cmdline::usageError(kMtp, "pack needs -o OUTPUT.mtp");
    std::optional<std::uint32_t> address;
    if (auto text = args.last("address")) {
        // The upper limit is inclusive: kAppSize - 1 is the last address accepted, kAppSize itself
        // is refused.
        auto n = cmdline::unsignedNumber(*text, isp::device::kAppSize - 1);
        if (!n) cmdline::usageError(kMtp, "--address " + *text + ": not an address in the " + regionText());
        address = static_cast<std::uint32_t>(*n);
    }
    // Having a version is what selects format 2, so it is parsed ahead of --sign and --board,
    // which both require it.
    std::optional<isp::mtp::FirmwareVersion> version;
    if (auto text = args.last("version")) {
        version = isp::mtp::parseVersion(*text);
        if (!version) cmdline::usageError(kMtp, "--version " + *text + ": not a version X.Y.Z (each part 0..65535)");
    }
    // Stays empty for an unsigned file and is tested again at the signing and in the summary. The
    // key is opened before INPUT is read, so a wrong passphrase ends the run early.
    std::optional<isp::ed25519::SecretKey> signer;
    if (auto keyPath = args.last("sign")) {
        if (!version) cmdline::usageError(kMtp, "--sign needs --version: only a format 2 file carries signatures");
        auto key = readSecretKey(*keyPath, args.last("passphrase-file"));
        if (auto *why = std::get_if<std::string>(&key)) return refuse(*why);
        signer.emplace(std::get<isp::ed25519::SecretKey>(key));
    }
    std::uint16_t board = 0;
    if (auto text = args.last("board")) {
        if (!version) cmdline::usageError(kMtp, "--board needs --version: only a format 2 file names its board");
        auto n = cmdline::unsignedNumber(*text, 0xFFFF);
        if (!n) cmdline::usageError(kMtp, "--board " + *text + ": not a board number 0..65535");
        // The cast loses nothing, as the value was limited to 0xFFFF just above.
        board = static_cast<std::uint16_t>(*n);
    }

    const std::size_t cap = 4 * 1024 * 1024;  // far above any sensible HEX text
    auto read = isp::readInputFile(input, cap);
    if (auto *why = std::get_if<std::string>(&read)) return refuse(*why);
    auto &bytes = std::get<std::vector<std::uint8_t>>(read);

    std::vector<std::uint8_t> data;
    // Only a starting value: a HEX input replaces it with the address its records give.
    std::uint32_t base = address.value_or(0);
    // HEX is text, whatever it was saved as: a byte-order mark or UTF-16 make
    // it no binary.
    const auto text = isp::ihex::decodeText(bytes);
    if (isp::ihex::looksLikeHex(text.bytes)) {
        // kind goes into the messages below, with the encoding named when decodeText reports one.
        const std::string kind = *text.encoding ? std::string("Intel HEX (") + text.encoding + ")" : "Intel HEX";
        // Asks whether the option was given, not whether it is nonzero, so --address 0 with a HEX
        // input is refused too.
        if (address) return refuse(input + ": is " + kind + ", whose records place the data: --address does not apply");
        // An odd byte count means the last character is incomplete, so the text is refused before
        // its records are read.
        if (text.cutShort) return refuse(input + ": is " + kind + " with an odd number of bytes: cut short");
        // The parser gets the decoded text, not the bytes of the file, and the region size as its
        // limit.
        auto result = isp::ihex::parse(std::string(text.bytes.begin(), text.bytes.end()), isp::device::kAppSize);
        if (auto *why = std::get_if<std::string>(&result)) return refuse(input + ": " + kind + " " + *why);
        auto &image = std::get<isp::ihex::Image>(result);
        base = image.base;
        data = std::move(image.data);
        if (settings.verbose) std::fprintf(stderr, "corvane-mtp: %s: read as %s\n", input.c_str(), kind.c_str());
    } else {
        // The bytes go in exactly as read: what decodeText made of them served only to tell the
        // kinds apart.
        data = std::move(bytes);
        if (settings.verbose) std::fprintf(stderr, "corvane-mtp: %s: read as a raw binary\n", input.c_str());
    }
    if (data.empty()) return refuse(input + ": is empty");
    // With --address 0x100 the base is 256, which leaves kAppSize - 256 bytes for the data.
    // Subtracting keeps a large size from wrapping around, as a sum might.
    if (data.size() > isp::device::kAppSize - base)
        return refuse(input + ": " + std::to_string(data.size()) + " bytes at " + isp::hexText(base, 4) +
                      " do not fit the " + regionText());

    // In format 1 there is no board to pass on; the check on --board has already made sure that
    // none was given.
    auto file = version ? isp::mtp::build2(data, base, *version, board) : isp::mtp::build(data, base);
    // signatureBlock runs on the still unsigned file, because arguments are evaluated before
    // appendSignature starts to change it.
    if (signer) isp::mtp::appendSignature(file, isp::ed25519::signatureBlock(*signer, file));
    if (auto why = isp::posix::writeAtomically(*output, file)) return refuse(*why);
    if (!settings.quiet) {
        std::printf("%s: %zu bytes at %s, CRC-32 %s", output->c_str(), data.size(), isp::hexText(base, 4).c_str(),
                    isp::hexText(isp::crc32(data), 8).c_str());
        // The temporary board string lasts until printf has returned, so its c_str() stays valid
        // for the call.
        if (version)
            std::printf(", version %s, %s", isp::mtp::versionText(*version).c_str(),
                        board ? ("board " + std::to_string(board)).c_str() : "any board");
        if (signer) std::printf(", signed by key %s", keyIdOf(signer->publicKey()).c_str());
        std::printf("\n");
    }
    return kOk;
}

// Loads the file, judges its signatures against the installed keys, and reports in one of two
// forms. The status follows the verdict alone and is the same with --json, --quiet or neither.
int info(const cmdline::Parsed &args, const Settings &settings) {
    if (args.operands.size() != 2) cmdline::usageError(kMtp, "info takes one FILE.mtp");
    const std::string path = args.operands[1];
    std::vector<std::uint8_t> bytes;
    // load also hands back the file's raw bytes, which the SHA-256 of the whole file needs; the
    // image holds only the parsed parts.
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
    // Four hex digits, a colon and four more: ids 0x1a2b and 0x0001 give "1a2b:0001". snprintf
    // keeps to the buffer's size.
    char device[16];
    std::snprintf(device, sizeof device, "%04x:%04x", image.vendorId, image.productId);
    // The whole file's, as sha256sum and the records say it, and the image's,
    // as the header names it and a flash's document says it.
    const std::string fileSha256 = isp::hex(isp::sha256(bytes)), imageSha256 = isp::hex(image.sha256);
    if (settings.json) {
        json::Array signatures;
        // verdict.signatures runs parallel to image.signatures, so one index serves both. Trust,
        // revocation and whether the signature holds are reported separately, since one does not
        // imply another.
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
        // A file without a version gets explicit nulls, so a reader of the document finds both
        // names either way.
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
        // reason and error are added only to a refusal, so their presence goes with "ok": false.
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
        // Said only for formats that can carry a signature; in format 1 its absence is no news.
        if (image.formatVersion != isp::mtp::kFormatVersion && image.signatures.empty())
            std::printf("  no signature\n");
        for (std::size_t i = 0; i < image.signatures.size(); ++i) {
            const auto &state = verdict.signatures[i];
            // Revoked is tested ahead of trusted, so a key that is both shows as REVOKED.
            std::printf("  signature %zu: key %s, %s, %s\n", i + 1,
                        isp::keys::keyIdText(image.signatures[i].keyId).c_str(),
                        state.revoked   ? "REVOKED"
                        : state.trusted ? "trusted"
                                        : "not a trusted key",
                        state.holds ? "holds" : "DOES NOT HOLD");
        }
        std::printf("  trusted keys installed: %zu\n", store.liveKeys());
    }
    // Reached under --quiet as well: the reason still goes to stderr. Under --json it is already
    // in the document.
    if (!accepted) {
        if (!settings.json)
            std::fprintf(stderr, "corvane-mtp: REFUSED (%s): %s: %s\n", verdictWord(verdict.kind), path.c_str(),
                         verdict.reason.c_str());
        return kRefused;
    }
    return kOk;
}

}  // namespace

// Parses the command line, rejects options that do not go with the command, then dispatches. The
// word feed is recognised only as the very first argument and skips all of this; its handler gets
// the arguments shifted by one, so that "feed" takes the program name's place.
int run(int argc, char **argv) {
    // A feed's commands have options of their own.
    if (argc > 1 && std::string(argv[1]) == "feed") return feedCommand(argc - 1, argv + 1);
    auto args = cmdline::parse(kMtp, argc, argv);
    // The values go in by position, so their order must match the order of the fields in Settings.
    Settings settings{args.has("quiet"), args.has("verbose"), args.has("json")};
    if (args.operands.empty())
        cmdline::usageError(kMtp, "no command given (pack, sign, info, keygen, keys or key-package)");
    const std::string &command = args.operands[0];
    // The parser accepts any known option with any command. This and the checks below turn a
    // misplaced one into an error, where it would otherwise be ignored without a word.
    if (settings.json && command != "info" && command != "keys")
        cmdline::usageError(kMtp, "--json applies to info and keys only");
    if (command != "pack" && (args.has("address") || args.has("board") || args.has("sign")))
        cmdline::usageError(kMtp, "--address, --board and --sign apply to pack only");
    if (command != "pack" && command != "key-package" && args.has("version"))
        cmdline::usageError(kMtp, "--version applies to pack and key-package only");
    if (command != "pack" && command != "keys" && args.has("output"))
        cmdline::usageError(kMtp, "-o applies to pack and keys KEYFILE only");
    if (command != "sign" && args.has("key")) cmdline::usageError(kMtp, "--key applies to sign only");
    if (command != "keys" && args.has("id")) cmdline::usageError(kMtp, "--id applies to keys KEYFILE only");
    if (command != "keygen" && args.has("no-passphrase"))
        cmdline::usageError(kMtp, "--no-passphrase applies to keygen only");
    if (args.has("no-passphrase") && args.has("passphrase-file"))
        cmdline::usageError(kMtp, "--no-passphrase and --passphrase-file: choose one");
    // Testing for --sign is enough to mean pack --sign, because an earlier check has already
    // refused --sign with any other command.
    if (args.has("passphrase-file") && command != "keygen" && command != "sign" && !args.has("sign"))
        cmdline::usageError(kMtp, "--passphrase-file applies to keygen, sign and pack --sign only");
    if (command == "pack") return pack(args, settings);
    if (command == "sign") return sign(args, settings);
    if (command == "info") return info(args, settings);
    if (command == "keygen") return keygen(args, settings);
    if ((args.has("feed") || args.has("feed-root")) && command != "key-package")
        cmdline::usageError(kMtp, "--feed and --feed-root apply to key-package only");
    if (command == "key-package") {
        if (args.operands.size() != 2) cmdline::usageError(kMtp, "key-package takes one NAME.pub");
        // Here --version is the Debian package's and is kept as text, unlike pack's X.Y.Z.
        const std::string version = args.last("version").value_or("1.0");
        // "1.0", "2" and "1.2+3" pass; "v1" fails on its first character and "1.0~rc1" on the
        // letters. The cast is needed because isdigit is undefined for negative char values.
        if (version.empty() || !std::isdigit(static_cast<unsigned char>(version[0])) ||
            version.find_first_not_of("0123456789.+~") != std::string::npos)
            cmdline::usageError(kMtp, "--version " + version + ": not a Debian version (digits, '.', '+', '~')");
        const auto url = args.last("feed"), feedRoot = args.last("feed-root");
        // The two differ only when exactly one of the options was given; both or neither is fine.
        if (url.has_value() != feedRoot.has_value())
            cmdline::usageError(kMtp, "key-package takes --feed URL and --feed-root FILE together");
        std::optional<PackagedFeed> feed;
        if (url) feed = PackagedFeed{*url, *feedRoot};
        return keyPackage(args.operands[1], version, settings.quiet, feed);
    }
    if (command == "keys") {
        if (args.operands.size() > 2) cmdline::usageError(kMtp, "keys takes at most one KEYFILE");
        // With no KEYFILE the trusted keys are listed, and the options that need a file are
        // refused.
        if (args.operands.size() == 1) {
            if (args.has("output")) cmdline::usageError(kMtp, "-o needs keys KEYFILE, a secret key");
            if (args.has("id")) cmdline::usageError(kMtp, "--id needs keys KEYFILE");
            return listKeys(settings.json, settings.quiet);
        }
        if (settings.json && args.has("id")) cmdline::usageError(kMtp, "--id and --json: choose one");
        // --json and --id cannot both be set at this point, so the order of the tests does not
        // matter.
        const auto show = settings.json    ? KeyFileShow::kJson
                          : args.has("id") ? KeyFileShow::kId
                                           : KeyFileShow::kSentence;
        return showKeyFile(args.operands[1], args.last("output"), show, settings.quiet);
    }
    // No return follows in a function that returns int, so this too depends on usageError not
    // coming back.
    cmdline::usageError(kMtp, "unknown command " + command);
}

}  // namespace tools

int main(int argc, char **argv) {
    // Called before run() can print anything. run()'s status then passes through finish, which
    // decides what the process returns.
    program::streams::start("corvane-mtp");
    return program::streams::finish(tools::run(argc, argv));
}
