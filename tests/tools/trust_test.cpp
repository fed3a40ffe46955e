// Signed firmware files and trusted keys, as a user meets them: keys made by
// corvane-mtp keygen into a folder that CORVANE_TRUSTED_KEYS names, files
// packed and signed by corvane-mtp, flashed by corvane-cli into an emulated
// controller. Every refusal comes at load, before the controller's flash
// changes by one byte.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <fcntl.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "child_exit.h"
#include "emulated_controllers.h"
#include "start_child.h"
#include "protocol/bytes.h"
#include "protocol/crc32.h"
#include "protocol/device.h"
#include "trust/ed25519.h"
#include "trust/key_file.h"
#include "trust/sealed_key.h"
#include "protocol/mtp_file.h"
#include "protocol/sha256.h"
#include "trust/trust_store.h"
#include "ispdll.h"

namespace {

using testsupport::Bytes;
using testsupport::readFile;
using testsupport::writeFile;

class TrustedFiles : public EmulatedControllers {
protected:
    void SetUp() override {
        ASSERT_EQ(::mkdir(keys().c_str(), 0700), 0);  // the bus's key folder, CORVANE_TRUSTED_KEYS
        firmware.resize(3000);
        for (std::size_t i = 0; i < firmware.size(); ++i) firmware[i] = static_cast<unsigned char>(i * 13 + 5);
        writeFile(bus.file("fw.bin"), firmware);
    }
    std::string keys() const { return bus.keys(); }
    static testsupport::ToolResult mtp(std::vector<std::string> args) {
        return testsupport::runTool(CORVANE_MTP_PATH, std::move(args));
    }
    // A key pair NAME.key and NAME.pub in the scratch folder; trusted when
    // its public key is copied into the key folder.
    std::string keygen(const std::string &name, bool trusted) {
        auto r = mtp({"keygen", "--no-passphrase", bus.file(name)});
        EXPECT_EQ(r.status, 0) << r.err;
        if (trusted) writeFile(keys() + "/" + name + ".pub", readFile(bus.file(name + ".pub")));
        return bus.file(name + ".key");
    }
    // fw.bin packed as NAME.mtp with these extra pack options.
    std::string pack(const std::string &name, std::vector<std::string> extra) {
        std::vector<std::string> args = {"pack", bus.file("fw.bin"), "-o", bus.file(name)};
        args.insert(args.end(), extra.begin(), extra.end());
        auto r = mtp(args);
        EXPECT_EQ(r.status, 0) << r.err;
        return bus.file(name);
    }
    // The id of the key pair NAME, as corvane-mtp shows it.
    std::string keyId(const std::string &name) const {
        const Bytes text = readFile(bus.file(name + ".pub"));
        auto key = isp::keys::parsePublicKey(text);
        return std::holds_alternative<isp::mtp::PublicKey>(key)
                   ? isp::keys::keyIdText(isp::ed25519::keyId(std::get<isp::mtp::PublicKey>(key)))
                   : "";
    }
    Bytes regionWithFirmware() const {
        Bytes region(isp::device::kAppSize, 0xFF);
        std::copy(firmware.begin(), firmware.end(), region.begin());
        return region;
    }

    Bytes firmware;
};

// One byte changed anywhere in a signed file: the CRCs catch what they
// cover, and where a forger made them right again, the signature does.
TEST_F(TrustedFiles, OneChangedByteAnywhereInASignedFileIsRefusedAtLoad) {
    const auto vendor = keygen("vendor", true);
    const Bytes good = readFile(pack("good.mtp", {"--version", "1.2.0", "--board", "3", "--sign", vendor}));
    const std::size_t image = isp::mtp::kHeaderSize2, block = image + firmware.size();
    // Makes the header's CRCs and SHA-256 right again after a change.
    const auto forge = [](Bytes b) {
        const auto data = std::span(b).subspan(80, isp::get32(b, 16));
        isp::put32(b, 20, isp::crc32(data));
        const auto digest = isp::sha256(data);
        std::copy(digest.begin(), digest.end(), b.begin() + 32);
        isp::put32(b, 76, isp::crc32(std::span(b).first(76)));
        return b;
    };
    const struct {
        const char *where;
        std::size_t at;
        bool forged;
        const char *reason;
    } cases[] = {
        {"magic", 0, false, "bad-file"},
        {"load address", 12, false, "bad-file"},
        {"version", 24, false, "bad-file"},
        {"version, header CRC made right", 24, true, "bad-signature"},
        {"board, header CRC made right", 30, true, "bad-signature"},
        {"image SHA-256 in the header", 40, false, "bad-file"},
        {"header CRC", 77, false, "bad-file"},
        {"first image byte", image, false, "bad-file"},
        {"image byte, CRC-32 and SHA-256 made right", image + 1500, true, "bad-signature"},
        {"last image byte, CRC-32 and SHA-256 made right", block - 1, true, "bad-signature"},
        {"key id", block + 3, false, "bad-signature"},
        {"public key", block + 8 + 10, false, "bad-signature"},
        {"signature, first byte", block + 40, false, "bad-signature"},
        {"signature, last byte", good.size() - 1, false, "bad-signature"},
    };
    auto emulator = plug("emu-1", "SER-A", {"--fast", "--board", "3"});  // the board good.mtp is for
    const Bytes before = readFile(flashFile("emu-1"));
    for (const auto &c : cases) {
        SCOPED_TRACE(c.where);
        Bytes bad = good;
        bad[c.at] ^= 0x01;
        if (c.forged) bad = forge(bad);
        writeFile(bus.file("bad.mtp"), bad);
        auto r = cli({"flash", "--json", bus.file("bad.mtp")});
        EXPECT_EQ(r.status, 4) << r.out << r.err;
        EXPECT_TRUE(has(r.out, std::string("\"reason\":\"") + c.reason + "\"")) << r.out;
        EXPECT_TRUE(has(r.out, bus.file("bad.mtp") + ": ")) << "the sentence names the file: " << r.out;
        EXPECT_EQ(readFile(flashFile("emu-1")), before);
    }
    auto r = cli({"flash", bus.file("good.mtp")});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(testsupport::applicationRegion(flashFile("emu-1")), regionWithFirmware());
}

// Which files a key folder lets through, and which it refuses.
TEST_F(TrustedFiles, OnlyAFileSignedByATrustedKeyFlashesWhileKeysAreInstalled) {
    const auto vendor = keygen("vendor", true);
    const auto stranger = keygen("stranger", false);
    const auto byStranger = pack("stranger.mtp", {"--version", "1.0.0", "--sign", stranger});
    const auto unsigned2 = pack("unsigned.mtp", {"--version", "1.0.0"});
    const auto format1 = pack("format1.mtp", {});
    const auto both = pack("both.mtp", {"--version", "1.0.0", "--sign", stranger});
    ASSERT_EQ(mtp({"sign", both, "--key", vendor}).status, 0);
    const struct {
        std::string file;
        std::string says;  // "" when it flashes
    } cases[] = {
        {byStranger, "signed by no trusted key: signed by key " + keyId("stranger") +
                         "; 1 trusted key is installed; keys read from " + keys()},
        {unsigned2, "not signed, and 1 trusted key is installed; keys read from " + keys()},
        {format1,
         "not signed (a format 1 file carries no signature), and 1 trusted key is installed; keys read from " + keys()},
        {both, ""},  // a stranger's signature beside the vendor's costs nothing
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ::unlink(flashFile("emu-1").c_str());
        auto emulator = plug("emu-1", "SER-A");
        const Bytes before = readFile(flashFile("emu-1"));
        auto r = cli({"flash", "--json", c.file});
        if (!c.says.empty()) {
            EXPECT_EQ(r.status, 4) << r.out;
            EXPECT_TRUE(has(r.out, "\"reason\":\"untrusted\"")) << r.out;
            EXPECT_TRUE(has(r.out, c.file + ": " + c.says)) << r.out;
            EXPECT_EQ(readFile(flashFile("emu-1")), before);
        } else {
            EXPECT_EQ(r.status, 0) << r.out << r.err;
            EXPECT_EQ(testsupport::applicationRegion(flashFile("emu-1")), regionWithFirmware());
        }
    }
}

// With no trusted key installed, files load as they always did, and a
// signature is still checked against the key it carries.
TEST_F(TrustedFiles, WithNoTrustedKeyUnsignedFilesFlashAndBrokenSignaturesDoNot) {
    const auto stranger = keygen("stranger", false);
    const auto signedFile = pack("signed.mtp", {"--version", "1.0.0", "--sign", stranger});
    Bytes broken = readFile(signedFile);
    broken.back() ^= 0x80;
    writeFile(bus.file("broken.mtp"), broken);
    for (const auto &file : {pack("format1.mtp", {}), pack("unsigned.mtp", {"--version", "2.0.0"}), signedFile}) {
        SCOPED_TRACE(file);
        ::unlink(flashFile("emu-1").c_str());
        auto emulator = plug("emu-1", "SER-A");
        auto r = cli({"flash", file});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(testsupport::applicationRegion(flashFile("emu-1")), regionWithFirmware());
    }
    auto emulator = plug("emu-2", "SER-B");
    const Bytes before = readFile(flashFile("emu-2"));
    auto r = cli({"flash", "--json", bus.file("broken.mtp")});
    EXPECT_EQ(r.status, 4);
    EXPECT_TRUE(has(r.out, "\"reason\":\"bad-signature\"")) << r.out;
    EXPECT_EQ(readFile(flashFile("emu-2")), before);
}

// A key file is read as the key it plainly is, whatever line end or blanks
// an editor left after it: a form passed over would leave no key installed,
// and then every file would load.
TEST_F(TrustedFiles, EveryPlainFormOfAKeyLineIsReadAsTheKey) {
    keygen("vendor", false);
    const auto vendorKey = bus.file("vendor.key");
    const auto signedFile = pack("signed.mtp", {"--version", "1.0.0", "--sign", vendorKey});
    const auto unsignedFile = pack("unsigned.mtp", {"--version", "1.0.0"});
    const Bytes line = readFile(bus.file("vendor.pub"));  // "corvane-ed25519-public HEX\n"
    const std::string bare(line.begin(), line.end() - 1);
    std::string upper = bare;
    for (std::size_t i = upper.find(' ') + 1; i < upper.size(); ++i)
        upper[i] = static_cast<char>(std::toupper(upper[i]));
    const struct {
        const char *form;
        std::string text;
    } cases[] = {
        {"as keygen writes it", bare + "\n"},
        {"no newline", bare},
        {"CRLF", bare + "\r\n"},
        {"a trailing space", bare + " \n"},
        {"a trailing space, no newline", bare + " "},
        {"a trailing tab", bare + "\t\n"},
        {"a blank second line", bare + "\n\n"},
        {"a second line of blanks", bare + "\r\n  \r\n"},
        {"upper-case hex", upper + "\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.form);
        writeFile(keys() + "/vendor.pub", Bytes(c.text.begin(), c.text.end()));
        auto good = mtp({"info", signedFile});
        EXPECT_EQ(good.status, 0) << good.err;
        EXPECT_TRUE(has(good.out, ", trusted, holds")) << good.out;
        auto bad = mtp({"info", unsignedFile});
        EXPECT_EQ(bad.status, 1) << bad.out;
        EXPECT_TRUE(has(bad.err, "REFUSED (untrusted)")) << bad.err;
    }
}

// Only regular files named *.pub are keys: a key retired by renaming it, or
// one the package manager kept beside its replacement, is no longer trusted,
// and the note names it.
TEST_F(TrustedFiles, EntriesNotNamedAsKeysAreNamedAndPassedOver) {
    keygen("vendor", true);
    const auto old = keygen("old", false);
    const auto byOld = pack("old.mtp", {"--version", "1.0.0", "--sign", old});
    const Bytes oldKey = readFile(bus.file("old.pub"));
    for (const char *name : {"old.pub.revoked", "old.pub.bak", "old.pub~", "old.pub.dpkg-old", "old.pub.dpkg-dist",
                             ".old.pub.swp", "old.PUB", "old", "README"}) {
        SCOPED_TRACE(name);
        writeFile(keys() + "/" + name, oldKey);
        auto r = mtp({"info", byOld});
        EXPECT_EQ(r.status, 1) << r.out;
        EXPECT_TRUE(has(r.err, "REFUSED (untrusted)")) << r.err;
        EXPECT_TRUE(has(r.err, keys() + "/" + name + ": not named *.pub, so not a key; passed over")) << r.err;
        ::unlink((keys() + "/" + name).c_str());
    }
}

// An entry named as a key that cannot be read as one makes every file
// untrusted, naming the entry: which keys are installed is unknown.
TEST_F(TrustedFiles, AnEntryNamedAsAKeyThatIsNoReadableKeyMakesEveryFileUntrusted) {
    const auto vendor = keygen("vendor", true);
    const auto signedFile = pack("signed.mtp", {"--version", "1.0.0", "--sign", vendor});
    const auto unsignedFile = pack("unsigned.mtp", {"--version", "1.0.0"});
    const std::string entry = keys() + "/other.pub";
    const struct {
        const char *what;
        std::function<void()> make;
        const char *says;
    } cases[] = {
        {"a link to a key", [&] { ASSERT_EQ(::symlink(bus.file("vendor.pub").c_str(), entry.c_str()), 0); },
         "is a symbolic link, not followed"},
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(entry.c_str(), 0600), 0); }, "is a FIFO, not a regular file"},
        {"a folder", [&] { ASSERT_EQ(::mkdir(entry.c_str(), 0700), 0); }, "is a directory, not a regular file"},
        {"a huge file", [&] { writeFile(entry, Bytes(1 << 20, 'a')); }, "is too large: over 256 bytes"},
        {"a secret key", [&] { writeFile(entry, readFile(vendor)); }, "is a secret key, not a public one"},
        {"no key at all",
         [&] {
             writeFile(entry, Bytes{'x', '\n'});
         },
         "not a corvane public key"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        c.make();
        for (const auto &file : {signedFile, unsignedFile}) {
            auto r = mtp({"info", file});
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_TRUE(has(r.err, "REFUSED (untrusted)")) << r.err;
            EXPECT_TRUE(has(r.err, "trusted key " + entry + ": " + c.says)) << r.err;
        }
        std::filesystem::remove(entry);
    }
    // The library refuses it alike, before the flash changes.
    writeFile(entry, Bytes{'x'});
    auto emulator = plug("emu-1", "SER-A");
    const Bytes before = readFile(flashFile("emu-1"));
    auto r = cli({"flash", "--json", signedFile});
    EXPECT_EQ(r.status, 4) << r.out;
    EXPECT_TRUE(has(r.out, "\"reason\":\"untrusted\"")) << r.out;
    EXPECT_TRUE(has(r.out, "trusted key " + entry + ": not a corvane public key")) << r.out;
    EXPECT_EQ(readFile(flashFile("emu-1")), before);
}

// A key the user may not read is no key passed over. Root reads any file,
// so as root the tool runs without the two capabilities that let it.
TEST_F(TrustedFiles, AKeyThatCannotBeReadMakesEveryFileUntrusted) {
    const auto vendor = keygen("vendor", true);
    const auto signedFile = pack("signed.mtp", {"--version", "1.0.0", "--sign", vendor});
    ASSERT_EQ(::chmod((keys() + "/vendor.pub").c_str(), 0), 0);
    std::vector<std::string> args = {"info", signedFile};
    std::string program = CORVANE_MTP_PATH;
    if (::geteuid() == 0) {
        if (::access("/usr/bin/setpriv", X_OK) != 0)
            GTEST_SKIP() << "as root, needs setpriv to drop the capabilities that read any file";
        args.insert(args.begin(), {"--bounding-set=-dac_override,-dac_read_search", "--", CORVANE_MTP_PATH});
        program = "/usr/bin/setpriv";
    }
    auto r = testsupport::runTool(program, args);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_TRUE(has(r.err, "trusted key " + keys() + "/vendor.pub: cannot open: Permission denied")) << r.err;
}

// A key folder that is a link is never followed, however its name is
// spelled; which keys it holds is then unknown, so no file is let through.
TEST_F(TrustedFiles, AKeyFolderIsNeverFollowedThroughALink) {
    const auto vendor = keygen("vendor", true);
    const auto signedFile = pack("signed.mtp", {"--version", "1.0.0", "--sign", vendor});
    ASSERT_EQ(::symlink(keys().c_str(), bus.file("keys-link").c_str()), 0);
    const std::string link = bus.file("keys-link");
    const std::string parent = link.substr(0, link.rfind('/'));
    const struct {
        std::string spelling;
        const char *says;  // "" when it is the folder itself and the file loads
    } cases[] = {
        {link, "is a symbolic link, not followed"},
        {link + "/", "is a symbolic link, not followed"},
        {link + "//", "is a symbolic link, not followed"},
        {link + "/.", "is a symbolic link, not followed"},
        {link + "/./", "is a symbolic link, not followed"},
        {link + "/././/", "is a symbolic link, not followed"},
        {parent + "//keys-link", "is a symbolic link, not followed"},
        {parent + "/./keys-link/", "is a symbolic link, not followed"},
        {link + "/sub/..", "is named through \"..\""},
        {keys(), ""},
        {keys() + "/", ""},
        {keys() + "/.", ""},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.spelling);
        ::setenv("CORVANE_TRUSTED_KEYS", c.spelling.c_str(), 1);
        auto r = mtp({"info", signedFile});
        if (*c.says) {
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_TRUE(has(r.err, "REFUSED (untrusted)")) << r.err;
            EXPECT_TRUE(has(r.err, "trusted keys folder " + c.spelling + " " + c.says)) << r.err;
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
        }
    }
}

// How a key is retired: files signed by the old key and the new one, the
// new key shipped, the old one revoked. A file signed by the old key alone
// is refused, naming the revocation; one co-signed by the new key flashes.
TEST_F(TrustedFiles, ARevokedKeyIsNeverTrustedAndAFileCoSignedByALiveKeyFlashes) {
    const auto old = keygen("old", true);
    const auto fresh = keygen("new", true);
    const auto byOld = pack("old.mtp", {"--version", "1.0.0", "--sign", old});
    const auto byBoth = pack("both.mtp", {"--version", "1.0.0", "--sign", old});
    ASSERT_EQ(mtp({"sign", byBoth, "--key", fresh}).status, 0);
    const std::string list = "# the vendor's key of 2025, retired\r\n\n  " + keyId("old") + "  # old.pub\n";
    writeFile(keys() + "/revoked", Bytes(list.begin(), list.end()));

    auto info = mtp({"info", byOld});
    EXPECT_EQ(info.status, 1);
    EXPECT_TRUE(has(info.out, "signature 1: key " + keyId("old") + ", REVOKED, holds")) << info.out;
    EXPECT_TRUE(has(info.out, "trusted keys installed: 1\n")) << info.out;
    const std::string says = "signed by a revoked key and by no trusted key that is not: key " + keyId("old") +
                             " is revoked by " + keys() + "/revoked";
    EXPECT_TRUE(has(info.err, "REFUSED (untrusted): " + byOld + ": " + says)) << info.err;

    auto emulator = plug("emu-1", "SER-A");
    const Bytes before = readFile(flashFile("emu-1"));
    auto refused = cli({"flash", "--json", byOld});
    EXPECT_EQ(refused.status, 4) << refused.out;
    EXPECT_TRUE(has(refused.out, "\"reason\":\"untrusted\"")) << refused.out;
    EXPECT_TRUE(has(refused.out, says)) << refused.out;
    EXPECT_EQ(readFile(flashFile("emu-1")), before);
    auto flashed = cli({"flash", byBoth});
    EXPECT_EQ(flashed.status, 0) << flashed.err;
    EXPECT_EQ(testsupport::applicationRegion(flashFile("emu-1")), regionWithFirmware());
}

// The file's facts come from the library's load, and name as signers only
// the keys whose signatures hold and are trusted: not a key the store does
// not hold, nor a revoked one; the record of a flash says the same.
TEST_F(TrustedFiles, AFilesFactsNameTheSignersThatHoldAndAreTrusted) {
    const auto vendor = keygen("vendor", true);
    const auto old = keygen("old", true);
    const auto stranger = keygen("stranger", false);
    const auto file = pack("fw.mtp", {"--version", "4.5.6", "--board", "9", "--sign", stranger});
    for (const auto &key : {old, vendor}) ASSERT_EQ(mtp({"sign", file, "--key", key}).status, 0);
    const std::string list = keyId("old") + "\n";
    writeFile(keys() + "/revoked", Bytes(list.begin(), list.end()));
    const Bytes bytes = readFile(file);

    isp_session *session = isp_session_open();
    isp_file_facts facts{};
    EXPECT_EQ(isp_session_get_file_facts(session, &facts), -1);
    EXPECT_EQ(isp_session_last_error_code(session), ISP_ERR_NO_IMAGE);
    ASSERT_EQ(isp_session_load_file(session, file.c_str(), nullptr), 0) << isp_session_last_error(session);
    EXPECT_EQ(isp_session_get_file_facts(session, nullptr), -1);
    EXPECT_EQ(isp_session_last_error_code(session), ISP_ERR_BAD_ARGUMENT);
    ASSERT_EQ(isp_session_get_file_facts(session, &facts), 0) << isp_session_last_error(session);
    isp_session_close(session);
    EXPECT_EQ(isp::hex(facts.file_sha256), isp::hex(isp::sha256(bytes))) << "as sha256sum says";
    EXPECT_EQ(isp::hex(facts.image_sha256), isp::hex(isp::sha256(firmware)));
    EXPECT_EQ(facts.file_size, static_cast<int32_t>(bytes.size()));
    EXPECT_EQ(facts.image_size, static_cast<int32_t>(firmware.size()));
    EXPECT_EQ(facts.format_version, 2);
    EXPECT_EQ(facts.board, 9);
    EXPECT_EQ(facts.version_known, 1);
    EXPECT_EQ(std::vector<int32_t>({facts.major, facts.minor, facts.patch}), std::vector<int32_t>({4, 5, 6}));
    ASSERT_EQ(facts.signer_count, 1);
    EXPECT_EQ(isp::hex(facts.signers[0]), keyId("vendor"));

    auto emulator = plug("emu-1", "SER-A", {"--fast", "--board", "9"});
    const auto flashed = cli({"flash", file});
    ASSERT_EQ(flashed.status, 0) << flashed.err;
    const auto record = cli({"records", "--json"});
    EXPECT_TRUE(has(record.out, "\"file_sha256\":\"" + isp::hex(isp::sha256(bytes)) + "\"")) << record.out;
    EXPECT_TRUE(has(record.out, "\"signers\":\"" + keyId("vendor") + "\"")) << record.out;
}

// A revocation holds whichever folder the key is installed in; a list that
// cannot be read as one makes every file untrusted, as a key that cannot.
TEST_F(TrustedFiles, ARevocationListHoldsInEveryFolderAndFailsClosed) {
    keygen("old", false);
    const std::string vendorFolder = bus.file("vendor-keys"), adminFolder = bus.file("admin-keys");
    ASSERT_EQ(::mkdir(vendorFolder.c_str(), 0700), 0);
    ASSERT_EQ(::mkdir(adminFolder.c_str(), 0700), 0);
    writeFile(vendorFolder + "/old.pub", readFile(bus.file("old.pub")));
    std::string upper = keyId("old");
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const struct {
        const char *what;
        std::string list;
        const char *failure;  // "" when it is a list
    } cases[] = {
        {"the id alone", keyId("old"), ""},
        {"upper case, CRLF, a comment after it", upper + " # retired\r\n", ""},
        {"comments and blank lines around it", "# revoked keys\n\n" + keyId("old") + "\n\n# end\n", ""},
        {"a key file's line", "corvane-ed25519-public " + keyId("old") + keyId("old") + "\n", "line 1: not a key id"},
        {"15 digits", "# one short\n" + keyId("old").substr(1) + "\n", "line 2: not a key id"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        writeFile(adminFolder + "/revoked", Bytes(c.list.begin(), c.list.end()));
        const auto store = isp::trust::read({vendorFolder, adminFolder});
        ASSERT_EQ(store.keys.size(), 1u);
        EXPECT_EQ(store.keys[0].from, vendorFolder + "/old.pub");
        if (*c.failure) {
            ASSERT_EQ(store.failures.size(), 1u);
            EXPECT_TRUE(has(store.failures[0], "revocation list " + adminFolder + "/revoked: " + c.failure))
                << store.failures[0];
        } else {
            EXPECT_TRUE(store.failures.empty()) << store.failures[0];
            EXPECT_TRUE(store.keys[0].revoked);
            EXPECT_FALSE(store.trusts(store.keys[0].key));
            EXPECT_EQ(store.liveKeys(), 0u);
        }
    }
}

// corvane-mtp keys shows the store as the library reads it, and the id of
// a key file; the public half of a secret key can be written again.
TEST_F(TrustedFiles, KeysListsWhatIsTrustedWhereFromWhatIsRevokedAndWhatWasPassedOver) {
    keygen("vendor", true);
    keygen("old", true);
    const std::string list = keyId("old") + "\n";
    writeFile(keys() + "/revoked", Bytes(list.begin(), list.end()));
    writeFile(keys() + "/vendor.pub.bak", Bytes{'x'});
    auto r = mtp({"keys"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "folders read: " + keys() + "\n" + "key " + keyId("old") + "  " + keys() +
                         "/old.pub  REVOKED by " + keys() + "/revoked\n" + "key " + keyId("vendor") + "  " + keys() +
                         "/vendor.pub\n" + keys() + "/vendor.pub.bak: not named *.pub, so not a key; passed over\n" +
                         "trusted keys: 1 (and 1 revoked)\n");
    auto doc = mtp({"keys", "--json"});
    EXPECT_EQ(doc.status, 0);
    writeFile(bus.file("keys.json"), Bytes(doc.out.begin(), doc.out.end()));
    auto fields = testsupport::runTool(
        "/usr/bin/python3", {"-c",
                             "import json,sys; d=json.load(open(sys.argv[1]));"
                             "print(d['ok'], d['trusted_keys'], [(k['id'], k['revoked']) for k in d['keys']],"
                             "len(d['passed_over']), d['failures'])",
                             bus.file("keys.json")});
    EXPECT_EQ(fields.out, "True 1 [('" + keyId("old") + "', True), ('" + keyId("vendor") + "', False)] 1 []\n")
        << doc.out << fields.err;

    // A key folder that cannot be read whole: said, status 1.
    writeFile(keys() + "/broken.pub", Bytes{'x'});
    auto broken = mtp({"keys"});
    EXPECT_EQ(broken.status, 1);
    EXPECT_TRUE(has(broken.err, "trusted key " + keys() + "/broken.pub: not a corvane public key")) << broken.err;

    // One key file: its id; a secret key's public half written again, never
    // over a file that is there.
    EXPECT_EQ(mtp({"keys", bus.file("vendor.pub")}).out,
              bus.file("vendor.pub") + ": public key, id " + keyId("vendor") + "\n");
    auto secret = mtp({"keys", bus.file("vendor.key"), "-o", bus.file("again.pub")});
    EXPECT_EQ(secret.status, 0) << secret.err;
    EXPECT_TRUE(has(secret.out, bus.file("vendor.key") + ": secret key, id " + keyId("vendor") + "\n")) << secret.out;
    EXPECT_EQ(readFile(bus.file("again.pub")), readFile(bus.file("vendor.pub")));
    auto again = mtp({"keys", bus.file("vendor.key"), "-o", bus.file("again.pub")});
    EXPECT_EQ(again.status, 1);
    EXPECT_TRUE(has(again.err, "again.pub: already exists; not replaced")) << again.err;
    auto notKey = mtp({"keys", bus.file("fw.bin")});
    EXPECT_EQ(notKey.status, 1);
    EXPECT_TRUE(has(notKey.err, "fw.bin: is too large") || has(notKey.err, "neither a corvane public key"))
        << notKey.err;
}

// A key's bare id, for a line of a revoked list, and the same as a JSON
// document: for a public and a secret key alike; what is no key is named.
TEST_F(TrustedFiles, KeysGivesAKeyFilesBareIdOrItsDocument) {
    keygen("vendor", false);
    const std::string id = keyId("vendor");
    for (const char *file : {"vendor.pub", "vendor.key"}) {
        SCOPED_TRACE(file);
        auto bare = mtp({"keys", "--id", bus.file(file)});
        EXPECT_EQ(bare.status, 0) << bare.err;
        EXPECT_EQ(bare.out, id + "\n");
        auto doc = mtp({"keys", "--json", bus.file(file)});
        EXPECT_EQ(doc.status, 0) << doc.err;
        writeFile(bus.file("key.json"), Bytes(doc.out.begin(), doc.out.end()));
        auto fields = testsupport::runTool(
            "/usr/bin/python3",
            {"-c", "import json,sys; d=json.load(open(sys.argv[1])); print(d['ok'], d['kind'], d['id'])",
             bus.file("key.json")});
        EXPECT_EQ(fields.out, std::string("True ") + (file[7] == 'p' ? "public " : "secret ") + id + "\n") << doc.out;
    }
    auto notKey = mtp({"keys", "--json", bus.file("fw.bin")});
    EXPECT_EQ(notKey.status, 1);
    EXPECT_EQ(notKey.err, "") << "under --json the error is in the document alone";
    EXPECT_TRUE(has(notKey.out, "\"ok\":false") && has(notKey.out, "fw.bin")) << notKey.out;
    auto noId = mtp({"keys", "--id", bus.file("fw.bin")});
    EXPECT_EQ(noId.status, 1);
    EXPECT_EQ(noId.out, "") << "nothing a script could take for an id";
    EXPECT_EQ(mtp({"keys", "--id"}).status, 2);
}

// A secret key sealed under a passphrase: it signs with the passphrase
// and with no other, and the key file holds neither the passphrase nor the
// secret. Without a terminal the passphrase comes from a file, or the tool
// refuses, naming the way. A key written by 1.2.0 (unsealed) still signs.
TEST_F(TrustedFiles, ASecretKeyUnderAPassphraseSignsOnlyWithIt) {
    const std::string passphrase = "correct horse battery staple";
    writeFile(bus.file("pass"), Bytes(passphrase.begin(), passphrase.end()));
    writeFile(bus.file("wrong"), Bytes{'w', 'r', 'o', 'n', 'g', '\n'});
    // A process of its own session has no terminal to ask on.
    const auto noTerminal = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"-w", CORVANE_MTP_PATH});
        return testsupport::runTool("/usr/bin/setsid", args);
    };
    auto refused = noTerminal({"keygen", bus.file("v")});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(has(refused.err,
                    "no terminal to ask for a passphrase: give --passphrase-file FILE, or "
                    "--no-passphrase"))
        << refused.err;
    EXPECT_NE(::access(bus.file("v.key").c_str(), F_OK), 0) << "a key was written all the same";

    auto made = mtp({"keygen", "--passphrase-file", bus.file("pass"), bus.file("v")});
    ASSERT_EQ(made.status, 0) << made.err;
    const Bytes sealed = readFile(bus.file("v.key"));
    const std::string text(sealed.begin(), sealed.end());
    auto opened = isp::keys::openSealedKey(sealed, passphrase);
    ASSERT_TRUE(std::holds_alternative<isp::ed25519::SecretKey>(opened));
    const auto &key = std::get<isp::ed25519::SecretKey>(opened);
    EXPECT_EQ(text.rfind("corvane-ed25519-sealed ", 0), 0u) << text;
    EXPECT_FALSE(has(text, passphrase)) << text;
    EXPECT_FALSE(has(text, isp::hex(key.seed()))) << "the secret in the clear: " << text;
    EXPECT_EQ(key.publicKey(), std::get<isp::mtp::PublicKey>(isp::keys::parsePublicKey(readFile(bus.file("v.pub")))));
    EXPECT_TRUE(has(mtp({"keys", bus.file("v.key")}).out, "secret key, id " + keyId("v"))) << "its id, unopened";

    const auto file = pack("fw.mtp", {"--version", "1.0.0"});
    const Bytes before = readFile(file);
    auto wrong = mtp({"sign", file, "--key", bus.file("v.key"), "--passphrase-file", bus.file("wrong")});
    EXPECT_EQ(wrong.status, 1);
    EXPECT_EQ(wrong.err, "corvane-mtp: " + bus.file("v.key") + ": wrong passphrase (or the key file was changed)\n");
    auto unasked = noTerminal({"sign", file, "--key", bus.file("v.key")});
    EXPECT_EQ(unasked.status, 1);
    EXPECT_TRUE(has(unasked.err, "is sealed under a passphrase: no terminal to ask for the passphrase of " +
                                     bus.file("v.key") + " (give --passphrase-file FILE)"))
        << unasked.err;
    EXPECT_EQ(readFile(file), before);
    auto right = mtp({"sign", file, "--key", bus.file("v.key"), "--passphrase-file", bus.file("pass")});
    EXPECT_EQ(right.status, 0) << right.err;
    EXPECT_TRUE(has(mtp({"info", file}).out, "signature 1: key " + keyId("v") + ", not a trusted key, holds"));
    EXPECT_EQ(mtp({"pack", bus.file("fw.bin"), "-o", bus.file("p.mtp"), "--version", "1.0.0", "--sign",
                   bus.file("v.key"), "--passphrase-file", bus.file("pass")})
                  .status,
              0);

    // A secret key as 1.2.0 wrote it: one line, the seed in hex.
    const std::string old = "corvane-ed25519-secret " + isp::hex(key.seed()) + "\n";
    writeFile(bus.file("old.key"), Bytes(old.begin(), old.end()));
    const auto second = pack("second.mtp", {"--version", "1.0.0"});
    auto byOld = noTerminal({"sign", second, "--key", bus.file("old.key")});
    EXPECT_EQ(byOld.status, 0) << byOld.err;
    EXPECT_TRUE(has(mtp({"info", second}).out, "signature 1: key " + keyId("v") + ", not a trusted key, holds"));
}

// The key package a vendor ships: built in the current folder, it holds
// the key where the store reads it, and nothing else but its papers.
TEST_F(TrustedFiles, KeyPackageHoldsTheKeyWhereTheStoreReadsIt) {
    if (::access("/usr/bin/dpkg-deb", X_OK) != 0) GTEST_SKIP() << "needs dpkg-deb";
    const auto vendor = keygen("acme", false);
    const auto signedFile = pack("signed.mtp", {"--version", "1.0.0", "--sign", vendor});
    const auto unsignedFile = pack("unsigned.mtp", {"--version", "1.0.0"});
    const auto inFolder = [&](std::vector<std::string> args) {
        args.insert(args.begin(),
                    {"-C", bus.root(), "DEBEMAIL=firmware@acme.test", "DEBFULLNAME=Acme Firmware", CORVANE_MTP_PATH});
        return testsupport::runTool("/usr/bin/env", args);
    };
    auto made = inFolder({"key-package", bus.file("acme.pub"), "--version", "2.1"});
    ASSERT_EQ(made.status, 0) << made.err;
    const std::string deb = bus.file("corvane-keys-acme_2.1_all.deb");
    EXPECT_EQ(made.out, deb.substr(deb.rfind('/') + 1) + ": installs the key " + keyId("acme") +
                            " as /usr/share/corvane/keys/acme.pub\n");
    EXPECT_EQ(testsupport::runTool("/usr/bin/dpkg-deb", {"-f", deb, "Package", "Version", "Architecture"}).out,
              "Package: corvane-keys-acme\nVersion: 2.1\nArchitecture: all\n");
    auto files = testsupport::runTool("/usr/bin/dpkg-deb", {"-c", deb});
    for (const char *path :
         {" root/root ", "./usr/share/corvane/keys/acme.pub", "./usr/share/doc/corvane-keys-acme/copyright",
          "./usr/share/doc/corvane-keys-acme/changelog.gz"})
        EXPECT_TRUE(has(files.out, path)) << path << "\n" << files.out;
    ASSERT_EQ(testsupport::runTool("/usr/bin/dpkg-deb", {"-x", deb, bus.file("root")}).status, 0);
    ::setenv("CORVANE_TRUSTED_KEYS", bus.file("root/usr/share/corvane/keys").c_str(), 1);
    EXPECT_EQ(mtp({"info", signedFile}).status, 0);
    EXPECT_EQ(mtp({"info", unsignedFile}).status, 1);

    // No maintainer, or a name no package may have: refused, nothing written.
    auto anonymous = testsupport::runTool(
        "/usr/bin/env", {"-C", bus.root(), "-u", "DEBEMAIL", CORVANE_MTP_PATH, "key-package", bus.file("acme.pub")});
    EXPECT_EQ(anonymous.status, 1);
    EXPECT_TRUE(has(anonymous.err, "set DEBEMAIL")) << anonymous.err;
    writeFile(bus.file("Acme_Key.pub"), readFile(bus.file("acme.pub")));
    auto badName = inFolder({"key-package", bus.file("Acme_Key.pub")});
    EXPECT_EQ(badName.status, 1);
    EXPECT_TRUE(has(badName.err, "cannot name a Debian package")) << badName.err;
}

// The key package is lintian clean whatever the key is called, one whose
// changelog line is longer than a line may be included; a name too long for
// a package's file name is refused before anything is written.
TEST_F(TrustedFiles, KeyPackageIsLintianCleanWhateverTheKeysName) {
    if (::access("/usr/bin/dpkg-deb", X_OK) != 0 || ::access("/usr/bin/lintian", X_OK) != 0)
        GTEST_SKIP() << "needs dpkg-deb and lintian (scripts/setup.sh package)";
    for (const std::string name : {"acme", "vendor-2027", "acme-firmware-release-key-2027"}) {
        SCOPED_TRACE(name);
        keygen(name, false);
        auto made = testsupport::runTool("/usr/bin/env",
                                         {"-C", bus.root(), "DEBEMAIL=firmware@vendor.example", "DEBFULLNAME=Vendor",
                                          CORVANE_MTP_PATH, "key-package", bus.file(name + ".pub")});
        ASSERT_EQ(made.status, 0) << made.err;
        auto lint = testsupport::runTool("/usr/bin/lintian", {"--fail-on", "error,warning", "--no-cfg",
                                                              bus.file("corvane-keys-" + name + "_1.0_all.deb")});
        EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    }
    const std::string longest = "a-vendor-with-a-name-too-long-for-a-debian-package";
    keygen(longest, false);
    auto tooLong = testsupport::runTool("/usr/bin/env", {"-C", bus.root(), "DEBEMAIL=firmware@vendor.example",
                                                         CORVANE_MTP_PATH, "key-package", bus.file(longest + ".pub")});
    EXPECT_EQ(tooLong.status, 1);
    EXPECT_TRUE(has(tooLong.err, "give the key a shorter name")) << tooLong.err;
}

// A key package may carry its vendor's feed: its URL and first root in
// /usr/share/corvane/feeds/, lintian clean, followed by corvane-cli where
// no feed is named; a root that is no root, or a URL of another kind, is
// refused before anything is written.
TEST_F(TrustedFiles, AKeyPackageCarriesItsVendorsFeed) {
    if (::access("/usr/bin/dpkg-deb", X_OK) != 0 || ::access("/usr/bin/lintian", X_OK) != 0)
        GTEST_SKIP() << "needs dpkg-deb and lintian (scripts/setup.sh package)";
    keygen("acme", false);
    const std::string feed = bus.file("feed");
    std::vector<std::string> create = {"feed", "create", feed, "-q"};
    for (const char *role : {"root", "targets", "snapshot", "timestamp"})
        create.insert(create.end(), {std::string("--") + role + "-key", keygen(std::string("role-") + role, false)});
    ASSERT_EQ(mtp(create).status, 0);
    ASSERT_EQ(mtp({"feed", "add", feed, "-q", "--targets-key", bus.file("role-targets.key"), "--snapshot-key",
                   bus.file("role-snapshot.key"), "--timestamp-key", bus.file("role-timestamp.key")})
                  .status,
              0);
    const auto package = [&](std::vector<std::string> extra) {
        std::vector<std::string> args = {"-C",
                                         bus.root(),
                                         "DEBEMAIL=firmware@vendor.example",
                                         "DEBFULLNAME=Vendor",
                                         CORVANE_MTP_PATH,
                                         "key-package",
                                         bus.file("acme.pub")};
        args.insert(args.end(), extra.begin(), extra.end());
        return testsupport::runTool("/usr/bin/env", args);
    };
    const std::string root = feed + "/metadata/1.root.json";
    const struct {
        std::vector<std::string> extra;
        int status;
        const char *said;
    } refusals[] = {
        {{"--feed", "file://" + feed}, 2, "--feed URL and --feed-root FILE together"},
        {{"--feed", "http://firmware.acme.test/pad", "--feed-root", root}, 1, "not an https:// or file:// URL"},
        {{"--feed", "file://" + feed, "--feed-root", bus.file("acme.pub")}, 1, "--feed-root "},
    };
    for (const auto &r : refusals) {
        auto refused = package(r.extra);
        EXPECT_EQ(refused.status, r.status) << r.said;
        EXPECT_TRUE(has(refused.err, r.said)) << refused.err;
        EXPECT_FALSE(std::filesystem::exists(bus.file("corvane-keys-acme_1.0_all.deb"))) << r.said;
    }

    auto made = package({"--feed", "file://" + feed, "--feed-root", root});
    ASSERT_EQ(made.status, 0) << made.err;
    EXPECT_TRUE(has(made.out, "and the feed file://" + feed + " as /usr/share/corvane/feeds/acme.conf")) << made.out;
    const std::string deb = bus.file("corvane-keys-acme_1.0_all.deb");
    auto lint = testsupport::runTool("/usr/bin/lintian", {"--fail-on", "error,warning", "--no-cfg", deb});
    EXPECT_EQ(lint.status, 0) << lint.out << lint.err;
    ASSERT_EQ(testsupport::runTool("/usr/bin/dpkg-deb", {"-x", deb, bus.file("installed")}).status, 0);
    const std::string feeds = bus.file("installed/usr/share/corvane/feeds");
    EXPECT_EQ(readFile(feeds + "/acme.root.json"), readFile(root));
    std::filesystem::create_directories(bus.file("etc"));
    ::setenv("CORVANE_SETTINGS_DIR", bus.file("etc").c_str(), 1);
    ::setenv("CORVANE_FEEDS_DIR", feeds.c_str(), 1);
    auto followed = cli({"feed", "--json", "--feed-state", bus.file("state")});
    ::unsetenv("CORVANE_SETTINGS_DIR");
    ::unsetenv("CORVANE_FEEDS_DIR");
    EXPECT_EQ(followed.status, 0) << followed.err << followed.out;
    EXPECT_TRUE(std::filesystem::exists(bus.file("state/root.json"))) << "its root installed from the package";
}

// A program run with a pty as its controlling terminal, whose other end the
// test types into and reads.
class Terminal {
public:
    Terminal(const std::string &program, const std::vector<std::string> &args) {
        master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master_, 0);
        EXPECT_EQ(::grantpt(master_), 0);
        EXPECT_EQ(::unlockpt(master_), 0);
        const std::string slave = ::ptsname(master_);
        pid_ = testsupport::startChild(program, args, [&] {
            ::setsid();  // a session of its own, whose terminal is the pty
            const int fd = ::open(slave.c_str(), O_RDWR);
            ::ioctl(fd, TIOCSCTTY, 0);
            for (int std : {0, 1, 2}) ::dup2(fd, std);
        });
    }
    ~Terminal() { ::close(master_); }
    // Reads what the program shows until TEXT has come; false at its end.
    bool awaitText(const std::string &text) {
        while (seen.find(text) == std::string::npos) {
            pollfd p{master_, POLLIN, 0};
            if (::poll(&p, 1, 20000) <= 0) return false;  // only a broken build waits that long
            char buffer[256];
            const ssize_t n = ::read(master_, buffer, sizeof buffer);
            if (n <= 0) return false;
            seen.append(buffer, static_cast<std::size_t>(n));
        }
        return true;
    }
    void type(const std::string &line) {
        const std::string text = line + "\n";
        EXPECT_EQ(::write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    }
    int status() {
        const auto status = testsupport::awaitChildExit(pid_, 20000);
        EXPECT_TRUE(status);
        return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    std::string seen;

private:
    int master_ = -1;
    pid_t pid_ = -1;
};

// On a terminal, keygen asks for the passphrase twice, without echoing
// it; two that differ make no key. The terminal is a pty whose other end
// the test types into.
TEST_F(TrustedFiles, KeygenAsksTwiceOnTheTerminalWithoutEchoing) {
    const auto typeInto = [&](const std::string &name, const std::vector<std::string> &lines) {
        Terminal tty(CORVANE_MTP_PATH, {"keygen", bus.file(name)});
        const char *prompts[] = {"Passphrase for ", "The same passphrase again: "};
        for (std::size_t i = 0; i < lines.size(); ++i) {
            EXPECT_TRUE(tty.awaitText(prompts[i])) << tty.seen;
            tty.type(lines[i]);
        }
        tty.awaitText("public key, id");  // what it says at the end, if anything
        const int status = tty.status();
        EXPECT_FALSE(has(tty.seen, lines[0])) << "the passphrase was echoed: " << tty.seen;
        return status;
    };
    EXPECT_EQ(typeInto("t", {"secret words", "secret words"}), 0);
    auto opened = isp::keys::openSealedKey(readFile(bus.file("t.key")), "secret words");
    EXPECT_TRUE(std::holds_alternative<isp::ed25519::SecretKey>(opened));
    EXPECT_EQ(typeInto("u", {"secret words", "other words"}), 1);
    EXPECT_NE(::access(bus.file("u.key").c_str(), F_OK), 0) << "a key made from passphrases that differ";
}

// A line typed longer than a passphrase may be is refused, by keygen and by
// sign alike, and none of it is left on the terminal for the shell that
// reads it next: the shell here counts what it can still read at once.
TEST_F(TrustedFiles, APassphraseLineTooLongIsRefusedAndLeavesNothingToTheShell) {
    const auto sealed = bus.file("sealed");
    writeFile(bus.file("pass"), Bytes{'o', 'k', '\n'});
    ASSERT_EQ(mtp({"keygen", sealed, "--passphrase-file", bus.file("pass")}).status, 0);
    const auto file = pack("fw.mtp", {"--version", "1.0.0"});
    const std::string shell =
        "\"$@\"; echo \"tool ended $?\"; stty -icanon min 0 time 0; echo \"shell reads $(head -c 8192 | wc -c) bytes\"";
    for (const std::vector<std::string> &command :
         {std::vector<std::string>{CORVANE_MTP_PATH, "keygen", bus.file("long")},
          std::vector<std::string>{CORVANE_MTP_PATH, "sign", file, "--key", sealed + ".key"}}) {
        SCOPED_TRACE(command[1]);
        std::vector<std::string> args = {"-c", shell, "sh"};
        args.insert(args.end(), command.begin(), command.end());
        Terminal tty("/bin/sh", args);
        ASSERT_TRUE(tty.awaitText("Passphrase for ")) << tty.seen;
        tty.type(std::string(2000, 'x'));
        EXPECT_TRUE(tty.awaitText(" bytes\r\n")) << tty.seen;
        EXPECT_EQ(tty.status(), 0);
        EXPECT_TRUE(has(tty.seen, "longer than a passphrase may be")) << tty.seen;
        EXPECT_TRUE(has(tty.seen, "tool ended 1")) << tty.seen;
        EXPECT_TRUE(has(tty.seen, "shell reads 0 bytes")) << tty.seen;
        EXPECT_FALSE(has(tty.seen, "xxxx")) << "the line was echoed";
    }
    EXPECT_NE(::access(bus.file("long.key").c_str(), F_OK), 0);
    EXPECT_TRUE(has(mtp({"info", file}).out, "no signature")) << mtp({"info", file}).out;
}

// The secret key is made once: never over a file or a link that is there.
TEST_F(TrustedFiles, KeygenWritesAPrivateKeyAndNeverReplacesOne) {
    ASSERT_EQ(mtp({"keygen", "--no-passphrase", bus.file("k")}).status, 0);
    struct stat st {};
    ASSERT_EQ(::stat(bus.file("k.key").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const Bytes secret = readFile(bus.file("k.key"));
    auto again = mtp({"keygen", "--no-passphrase", bus.file("k")});
    EXPECT_EQ(again.status, 1);
    EXPECT_EQ(again.err, "corvane-mtp: " + bus.file("k.key") + ": already exists; not replaced\n");
    EXPECT_EQ(readFile(bus.file("k.key")), secret);

    writeFile(bus.file("target"), Bytes{'t'});
    ASSERT_EQ(::symlink(bus.file("target").c_str(), bus.file("l.key").c_str()), 0);
    EXPECT_EQ(mtp({"keygen", "--no-passphrase", bus.file("l")}).status, 1);
    EXPECT_EQ(readFile(bus.file("target")), Bytes{'t'}) << "a link is not written through";

    // A public key in the way: the pair is not made, the secret half goes again.
    writeFile(bus.file("p.pub"), Bytes{'p'});
    auto blocked = mtp({"keygen", "--no-passphrase", bus.file("p")});
    EXPECT_EQ(blocked.status, 1);
    EXPECT_TRUE(has(blocked.err, "p.pub: already exists")) << blocked.err;
    EXPECT_NE(::access(bus.file("p.key").c_str(), F_OK), 0);
}

// Signing through a link signs the release file it names, replaced in its
// own folder; the link stays a link to it.
TEST_F(TrustedFiles, SignThroughALinkSignsTheFileItNamesAndKeepsTheLink) {
    const auto vendor = keygen("vendor", false);
    ASSERT_EQ(::mkdir(bus.file("release").c_str(), 0700), 0);
    const std::string release = bus.file("release/fw.mtp");
    ASSERT_EQ(::rename(pack("fw.mtp", {"--version", "1.0.0"}).c_str(), release.c_str()), 0);
    const std::string link = bus.file("latest.mtp");
    ASSERT_EQ(::symlink("release/fw.mtp", link.c_str()), 0);
    auto r = mtp({"sign", link, "--key", vendor});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(has(r.out, "the file it names: " + release)) << r.out;
    struct stat st {};
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    char target[256] = {};
    EXPECT_EQ(::readlink(link.c_str(), target, sizeof target - 1), 14);
    EXPECT_STREQ(target, "release/fw.mtp");
    auto image = isp::mtp::load(release.c_str());
    ASSERT_TRUE(std::holds_alternative<isp::mtp::Image>(image));
    EXPECT_EQ(std::get<isp::mtp::Image>(image).signatures.size(), 1u) << "the release file stayed unsigned";

    // A link to nothing is refused, and nothing is made in its place.
    ASSERT_EQ(::symlink("release/gone.mtp", bus.file("dangling.mtp").c_str()), 0);
    auto dangling = mtp({"sign", bus.file("dangling.mtp"), "--key", vendor});
    EXPECT_EQ(dangling.status, 1);
    EXPECT_TRUE(has(dangling.err, "dangling.mtp: cannot find the file it names: No such file or directory"))
        << dangling.err;
    EXPECT_NE(::access(bus.file("release/gone.mtp").c_str(), F_OK), 0);
}

TEST_F(TrustedFiles, SignAddsSignaturesAndInfoTellsEachApart) {
    const auto vendor = keygen("vendor", true);
    const auto line = keygen("line", false);
    const auto file = pack("fw.mtp", {"--version", "4.5.6", "--board", "9"});
    ASSERT_EQ(mtp({"sign", file, "--key", vendor}).status, 0);
    const Bytes once = readFile(file);
    auto twice = mtp({"sign", file, "--key", vendor});
    EXPECT_EQ(twice.status, 1);
    EXPECT_TRUE(has(twice.err, "already carries a signature by key")) << twice.err;
    EXPECT_EQ(readFile(file), once);
    ASSERT_EQ(mtp({"sign", file, "--key", line}).status, 0);
    auto refused = mtp({"sign", pack("f1.mtp", {}), "--key", vendor});
    EXPECT_EQ(refused.status, 1);
    EXPECT_TRUE(has(refused.err, "is a format 1 file")) << refused.err;

    auto info = mtp({"info", "--json", file});
    ASSERT_EQ(info.status, 0) << info.err;
    writeFile(bus.file("info.json"), Bytes(info.out.begin(), info.out.end()));
    // The document parses, and says what is asked of it.
    auto fields = testsupport::runTool("/usr/bin/python3",
                                       {"-c",
                                        "import json,sys; d=json.load(open(sys.argv[1])); s=d['signatures'];"
                                        "print(d['ok'], d['version'], d['board'], d['sha256'], d['trusted_keys'],"
                                        "[(len(x['key_id']), x['trusted'], x['holds']) for x in s])",
                                        bus.file("info.json")});
    EXPECT_EQ(fields.out,
              "True 4.5.6 9 " + isp::hex(isp::sha256(firmware)) + " 1 [(16, True, True), (16, False, True)]\n")
        << info.out << fields.err;
}

}  // namespace
