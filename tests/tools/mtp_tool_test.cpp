// corvane-mtp run as a user runs it: it never packs what it misread and
// never loses a file that exists.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "protocol/crc32.h"
#include "emulator_process.h"
#include "protocol/mtp_file.h"
#include "protocol/sha256.h"
#include "tool_process.h"

namespace {

using testsupport::readFile;
using testsupport::runTool;
using testsupport::writeFile;
using Bytes = std::vector<unsigned char>;

// Four bytes at 0x10 and two at 0x20, then the end record. The image runs from 0x10 to 0x21, which
// is 0x12 bytes with the gap between the records included. Packed as a binary it would have the
// size of the text and start at 0.
const std::string kHex =
    ":0400100001020304E2\n"
    ":02002000AABB79\n"
    ":00000001FF\n";

// Runs the packer as a separate process on files in a scratch folder, then loads what it wrote
// with the library's own reader to see what was really packed.
class MtpTool : public ::testing::Test {
protected:
    testsupport::ToolResult mtp(std::vector<std::string> args) { return runTool(CORVANE_MTP_PATH, std::move(args)); }
    std::string file(const std::string &name, const std::string &text) {
        auto path = dir.file(name);
        writeFile(path, Bytes(text.begin(), text.end()));
        return path;
    }
    // Files in the folder other than those named.
    std::vector<std::string> othersThan(std::initializer_list<std::string> names) {
        // Finds leftovers, such as a partial output under a temporary name, without having to know
        // what they are called.
        std::vector<std::string> out;
        for (const auto &entry : std::filesystem::directory_iterator(dir.root())) {
            auto name = entry.path().filename().string();
            if (std::find(names.begin(), names.end(), name) == names.end()) out.push_back(name);
        }
        return out;
    }
    isp::mtp::Image packed(const std::string &path) {
        auto result = isp::mtp::load(path.c_str());
        // The message is evaluated only if the check fails, which is when the result holds the
        // error string. The empty Image returned then lets the caller's own comparisons fail
        // instead of throwing.
        EXPECT_TRUE(std::holds_alternative<isp::mtp::Image>(result)) << std::get<std::string>(result);
        return std::holds_alternative<isp::mtp::Image>(result) ? std::get<isp::mtp::Image>(result) : isp::mtp::Image{};
    }

    testsupport::PrivateBus dir;  // a scratch folder
};

// The same text goes in under names that suggest HEX, a binary or nothing at all, so the result
// can only come from the content.
TEST_F(MtpTool, RecognisesIntelHexByContentWhateverItIsCalled) {
    for (const char *name : {"fw.hex", "FW.HEX", "fw.Hex", "fw.ihx", "fw.bin", "firmware"}) {
        auto input = file(name, kHex);
        auto r = mtp({"pack", input, "-o", dir.file("out.mtp")});
        ASSERT_EQ(r.status, 0) << name << ": " << r.err;
        auto image = packed(dir.file("out.mtp"));
        EXPECT_EQ(image.loadAddress, 0x10u) << name;
        EXPECT_EQ(image.data.size(), 0x12u) << name << ": the HEX text was packed as a binary";
    }
}

// Each refusal names the input and the reason, and packs nothing.
TEST_F(MtpTool, RefusesWhatItWouldMisread) {
    const struct {
        const char *what, *content;
        std::vector<std::string> extra;
        const char *reason;
    } cases[] = {
        {"broken record", ":0400100001020304E3\n:00000001FF\n", {}, "line 1: checksum"},
        {"no end record", ":0400100001020304E2\n", {}, "no end-of-file record"},
        {"text before the records", "firmware v2\n:0400100001020304E2\n:00000001FF\n", {}, "line 1: not an Intel HEX"},
        {"repeated record",
         ":0400100001020304E2\n:0400100001020304E2\n:00000001FF\n",
         {},
         "line 2: address 0x0010 was already written by line 1"},
        {"overlapping record",
         ":0400100001020304E2\n:02001200AABB87\n:00000001FF\n",
         {},
         "line 2: address 0x0012 was already written by line 1"},
        {"address for HEX", kHex.c_str(), {"--address", "0x100"}, "--address does not apply"},
        {"empty binary", "", {}, "is empty"},
    };
    for (const auto &c : cases) {
        auto input = file("in.HEX", c.content);
        std::vector<std::string> args = {"pack", input, "-o", dir.file("out.mtp")};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        auto r = mtp(args);
        EXPECT_EQ(r.status, 1) << c.what;
        EXPECT_NE(r.err.find(input), std::string::npos) << c.what << ": " << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << c.what << ": " << r.err;
        // No case removes out.mtp first, because none may create it: a file left by one case would
        // fail the ones after it too.
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.mtp"))) << c.what;
    }
}

TEST_F(MtpTool, TakesAnAddressOnlyWhenItIsWhollyANumberInTheRegion) {
    auto input = file("app.bin", std::string(100, '\x5A'));
    // Status 2 means the argument itself is wrong, status 1 that the image does not fit there. The
    // region ends at 15744: 0x3D00 is 15616 and 100 bytes more reach 15716, but 0x3D40 is 15680
    // and they would reach 15780. 4294967360 is 2^32 + 64 and would pass as 64 if it were cut to
    // 32 bits. 0x1OO is written with the letter O.
    const struct {
        const char *text;
        int status;
        std::uint32_t address;
    } cases[] = {
        {"0", 0, 0},          {"64", 0, 64},    {"0x3D00", 0, 0x3D00}, {"0x1OO", 2, 0}, {"banana", 2, 0},
        {"12abc", 2, 0},      {"-64", 2, 0},    {" 64", 2, 0},         {"0x", 2, 0},    {"15744", 2, 0},
        {"4294967360", 2, 0}, {"0x3D40", 1, 0},  // in the region, but 100 bytes there do not fit
    };
    for (const auto &c : cases) {
        // Removed so that an output found afterwards is this case's own and not one left by an
        // earlier success.
        std::filesystem::remove(dir.file("out.mtp"));
        auto r = mtp({"pack", input, "--address", c.text, "-o", dir.file("out.mtp")});
        EXPECT_EQ(r.status, c.status) << c.text << ": " << r.err;
        if (c.status == 0) {
            EXPECT_EQ(packed(dir.file("out.mtp")).loadAddress, c.address) << c.text;
        } else {
            EXPECT_FALSE(std::filesystem::exists(dir.file("out.mtp"))) << c.text;
        }
        if (c.status == 2) {
            EXPECT_NE(r.err.find(c.text), std::string::npos) << r.err;
        }
    }
}

// A write that fails half way (here: the file size limit, as a full disk
// would) leaves the earlier output as it was and no partial file beside it.
TEST_F(MtpTool, AFailedPackKeepsTheEarlierFile) {
    auto good = file("small.bin", std::string(100, '\x11'));
    ASSERT_EQ(mtp({"pack", good, "-o", dir.file("fw.mtp")}).status, 0);
    const auto before = readFile(dir.file("fw.mtp"));
    // Larger than the 4096 byte limit set below, and written before it, since the limit holds for
    // this process as well as for the tool it starts.
    auto big = file("big.bin", std::string(15000, '\x22'));

    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    // An ignored signal stays ignored across exec, so this has to be set before the tool starts.
    // Otherwise the signal's default action would kill the tool before it could report the error
    // or clean up.
    auto previous = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    // Only the soft limit is lowered. An unprivileged process cannot raise a hard limit again, so
    // lowering that too would make the restore below fail.
    rlimit small{4096, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = mtp({"pack", big, "-o", dir.file("fw.mtp")});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir.file("fw.mtp") + ": cannot write"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir.file("fw.mtp")), before);
    EXPECT_EQ(othersThan({"small.bin", "big.bin", "fw.mtp"}), std::vector<std::string>{});

    // The same command succeeds once the limit is lifted, which shows that the limit caused the
    // failure and that the earlier file can still be replaced.
    ASSERT_EQ(mtp({"pack", big, "-o", dir.file("fw.mtp")}).status, 0);
    EXPECT_EQ(packed(dir.file("fw.mtp")).data.size(), 15000u);
}

TEST_F(MtpTool, RefusesFilesThatAreNotRegularAtOnce) {
    auto fifo = dir.file("f.mtp");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto good = file("small.bin", std::string(100, '\x11'));
    // The FIFO is tried as input to both commands and as output, and a device as output. Opening a
    // FIFO normally waits for its other end, and nothing here opens that.
    const std::vector<std::string> runs[] = {
        {"info", fifo},
        {"pack", fifo, "-o", dir.file("x.mtp")},
        {"pack", good, "-o", fifo},  // replacing a FIFO with a file is not what was asked
        {"pack", good, "-o", "/dev/null"},
    };
    for (const auto &args : runs) {
        // Ten seconds bound the run, so a tool that waits on the FIFO is reported as hung and does
        // not block the whole test.
        auto r = runTool(CORVANE_MTP_PATH, args, 10000);
        EXPECT_FALSE(r.hung) << args[0];
        EXPECT_EQ(r.status, 1) << args[0] << " " << args[1];
        EXPECT_TRUE(r.err.find(fifo) != std::string::npos || r.err.find("/dev/null") != std::string::npos) << r.err;
    }
    struct stat st {};
    ASSERT_EQ(::stat(fifo.c_str(), &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

TEST_F(MtpTool, InfoGivesItsVerdictOnStderrAndAsJson) {
    auto input = file("app.bin", std::string(100, '\x5A'));
    ASSERT_EQ(mtp({"pack", input, "-o", dir.file("fw.mtp")}).status, 0);
    char crcText[16];
    std::snprintf(crcText, sizeof crcText, "0x%08X", isp::crc32(Bytes(100, 0x5A)));
    const std::string fileSha = isp::hex(isp::sha256(testsupport::readFile(dir.file("fw.mtp"))));
    const std::string imageSha = isp::hex(isp::sha256(Bytes(100, 0x5A)));
    auto ok = mtp({"info", "--json", dir.file("fw.mtp")});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "{\"file\":\"" + dir.file("fw.mtp") +
                          "\",\"ok\":true,\"format_version\":1,\"device\":\"04d9:8022\",\"version\":null,"
                          "\"board\":null,\"image_size\":100,\"first_address\":0,\"last_address\":99,\"pages\":2,"
                          "\"crc32\":\"" +
                          crcText + "\",\"file_sha256\":\"" + fileSha + "\",\"image_sha256\":\"" + imageSha +
                          "\",\"sha256\":\"" + imageSha + "\",\"signatures\":[],\"trusted_keys\":0}\n");
    // The text names both alike: the file as sha256sum says it, the image as the header does.
    auto text = mtp({"info", dir.file("fw.mtp")});
    EXPECT_TRUE(text.out.find("\n  file SHA-256 " + fileSha + "\n  image SHA-256 " + imageSha + "\n") !=
                std::string::npos)
        << text.out;

    auto rejected = mtp({"info", input});
    EXPECT_EQ(rejected.status, 1);
    EXPECT_EQ(rejected.out, "");
    EXPECT_NE(rejected.err.find("REJECTED: " + input + ": not a firmware file"), std::string::npos) << rejected.err;
    auto rejectedJson = mtp({"info", "--json", input});
    EXPECT_EQ(rejectedJson.status, 1);
    EXPECT_EQ(rejectedJson.err, "") << "the document is the answer";
    EXPECT_EQ(rejectedJson.out, "{\"file\":\"" + input + "\",\"ok\":false,\"reason\":\"bad-file\",\"error\":\"" +
                                    input + ": not a firmware file (wrong magic)\"}\n");
    EXPECT_EQ(mtp({"info", "-j", input}).out, rejectedJson.out) << "-j is --json";
}

// HEX is text whatever it was saved as: a byte-order mark, or UTF-16 as
// some Windows shells write redirected text, make it no binary image.
TEST_F(MtpTool, ReadsIntelHexThroughItsEncoding) {
    // Widens each character to two bytes by adding a zero byte, after it for little endian and
    // before it for big endian. That is correct UTF-16 for ASCII text, which is what the callers
    // pass.
    auto utf16 = [](const std::string &text, bool little, bool mark) {
        std::string out = mark ? (little ? "\xFF\xFE" : "\xFE\xFF") : "";
        for (char c : text) {
            out += little ? c : '\0';
            out += little ? '\0' : c;
        }
        return out;
    };
    std::string crlf;
    // Puts a carriage return before each newline, so the line ends too have to be recognised in
    // 16-bit form.
    for (char c : kHex) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const struct {
        const char *what;
        std::string content;
        const char *encoding;
    } cases[] = {
        {"UTF-8 with a byte-order mark", "\xEF\xBB\xBF" + kHex, "UTF-8"},
        {"UTF-16LE with its mark, CRLF", utf16(crlf, true, true), "UTF-16LE"},
        {"UTF-16BE with its mark", utf16(kHex, false, true), "UTF-16BE"},
        {"UTF-16LE without a mark", utf16(kHex, true, false), "UTF-16LE"},
        {"UTF-16BE without a mark", utf16(crlf, false, false), "UTF-16BE"},
    };
    for (const auto &c : cases) {
        std::filesystem::remove(dir.file("out.mtp"));
        auto input = file("fw.hex", c.content);
        auto r = mtp({"pack", "-v", input, "-o", dir.file("out.mtp")});
        ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
        // The encoding is checked as well as the image, so a file that was read correctly under
        // the wrong name still fails.
        EXPECT_NE(r.err.find(std::string("read as Intel HEX (") + c.encoding + ")"), std::string::npos) << r.err;
        auto image = packed(dir.file("out.mtp"));
        EXPECT_EQ(image.loadAddress, 0x10u) << c.what;
        EXPECT_EQ(image.data.size(), 0x12u) << c.what << ": packed as a binary";
    }

    // What cannot be HEX in UTF-16 is refused with its encoding and line;
    // a binary that merely starts like a mark stays a binary.
    const struct {
        const char *what;
        std::string content;
        const char *reason;  // nullptr: packed as a binary of its own size
    } others[] = {
        {"a character beyond ASCII", utf16(":00000001FF\n", true, true).insert(4, std::string("\xE9\0", 2)),
         "Intel HEX (UTF-16LE) line 1: not an Intel HEX record"},
        {"an odd number of bytes", utf16(kHex, true, true) + "\n",
         "is Intel HEX (UTF-16LE) with an odd number of bytes"},
        {"a binary after a UTF-8 mark", "\xEF\xBB\xBF\x01\x02\x03", nullptr},
        {"a binary after a UTF-16 mark", "\xFF\xFE\x01\x02\x03\x04", nullptr},
    };
    for (const auto &c : others) {
        std::filesystem::remove(dir.file("out.mtp"));
        auto input = file("in.hex", c.content);
        auto r = mtp({"pack", input, "-o", dir.file("out.mtp")});
        if (c.reason) {
            EXPECT_EQ(r.status, 1) << c.what;
            EXPECT_NE(r.err.find(input + ": " + c.reason), std::string::npos) << c.what << ": " << r.err;
        } else {
            ASSERT_EQ(r.status, 0) << c.what << ": " << r.err;
            // The size must equal the whole content, 6 bytes in both cases, so the bytes that look
            // like a mark are kept as data.
            EXPECT_EQ(packed(dir.file("out.mtp")).data.size(), c.content.size()) << c.what;
        }
    }
}

// Replacing a file keeps the mode its owner gave it; a file its owner made
// read-only is refused, as a plain write into it would be, and left as it
// was. Root may write anything, so root runs the tool as nobody, in a folder
// of nobody's.
TEST_F(MtpTool, PackKeepsTheModeOfTheFileItReplaces) {
    std::string folder = dir.root(), program = CORVANE_MTP_PATH;
    std::vector<std::string> before;  // the arguments that come before the tool's own
    if (::geteuid() == 0) {
        folder = dir.file("nobody");
        ASSERT_EQ(::mkdir(folder.c_str(), 0755), 0);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        // Mode 0711 lets other users pass through the scratch folder to the one inside it without
        // listing it.
        ASSERT_EQ(::chmod(dir.root().c_str(), 0711), 0);
        // The build folder may be root's own: the tool goes where nobody reaches it.
        writeFile(folder + "/corvane-mtp", readFile(CORVANE_MTP_PATH));
        ASSERT_EQ(::chmod((folder + "/corvane-mtp").c_str(), 0755), 0);
        program = "/usr/bin/setpriv";
        // The user, the group and the extra groups are all dropped, so none of root's rights can
        // hide a refusal that the file's mode should cause.
        before = {"--reuid=65534", "--regid=65534", "--clear-groups", folder + "/corvane-mtp"};
    }
    auto asUser = [&](std::vector<std::string> args) {
        args.insert(args.begin(), before.begin(), before.end());
        return runTool(program, args);
    };
    const auto input = folder + "/app.bin", out = folder + "/fw.mtp";
    writeFile(input, Bytes(100, 0x5A));
    // Under root this input belongs to root, so it must be readable by others for the tool to open
    // it.
    ASSERT_EQ(::chmod(input.c_str(), 0644), 0);

    for (mode_t mode : {0600, 0640, 0755}) {
        auto first = asUser({"pack", input, "-o", out});
        ASSERT_EQ(first.status, 0) << first.err;
        ASSERT_EQ(::chmod(out.c_str(), mode), 0);
        // A different address makes the second output differ from the first, so finding 64 below
        // proves that the file was replaced and its mode was not kept merely because nothing was
        // written.
        auto r = asUser({"pack", input, "--address", "64", "-o", out});
        EXPECT_EQ(r.status, 0) << r.err;
        struct stat st {};
        ASSERT_EQ(::stat(out.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, mode);
        EXPECT_EQ(packed(out).loadAddress, 64u);
        // The next round has to start by creating the file, not by replacing one that still has
        // this round's mode.
        std::filesystem::remove(out);
    }

    ASSERT_EQ(asUser({"pack", input, "-o", out}).status, 0);
    // A rename over this file would be allowed, since that depends on the folder's permissions and
    // not on the file's. The refusal therefore has to come from the tool looking at the file
    // itself.
    ASSERT_EQ(::chmod(out.c_str(), 0444), 0);
    const auto readOnly = readFile(out);
    auto r = asUser({"pack", input, "--address", "64", "-o", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(out + ": cannot write: Permission denied"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(out), readOnly);
    struct stat st {};
    ASSERT_EQ(::stat(out.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0444u);
    // Collects names that begin with ".corvane-". The copy of the tool that root places in this
    // folder has no leading dot, so it is not counted.
    std::vector<std::string> left;
    for (const auto &entry : std::filesystem::directory_iterator(folder))
        if (entry.path().filename().string().rfind(".corvane-", 0) == 0) left.push_back(entry.path());
    EXPECT_EQ(left, std::vector<std::string>{}) << "no temporary file left";
}

}  // namespace
