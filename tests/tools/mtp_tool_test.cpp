// corvane-mtp run as a user runs it: it never packs what it misread and
// never loses a file that exists.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/resource.h>
#include <sys/stat.h>

#include "ispdll/shared/crc32.h"
#include "emulator_process.h"
#include "ispdll/shared/mtp_file.h"
#include "tool_process.h"

namespace {

using testsupport::readFile;
using testsupport::runTool;
using testsupport::writeFile;
using Bytes = std::vector<unsigned char>;

const std::string kHex =
    ":0400100001020304E2\n"
    ":02002000AABB79\n"
    ":00000001FF\n";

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
        std::vector<std::string> out;
        for (const auto &entry : std::filesystem::directory_iterator(dir.root())) {
            auto name = entry.path().filename().string();
            if (std::find(names.begin(), names.end(), name) == names.end()) out.push_back(name);
        }
        return out;
    }
    isp::mtp::Image packed(const std::string &path) {
        auto result = isp::mtp::load(path.c_str());
        EXPECT_TRUE(std::holds_alternative<isp::mtp::Image>(result)) << std::get<std::string>(result);
        return std::holds_alternative<isp::mtp::Image>(result) ? std::get<isp::mtp::Image>(result) : isp::mtp::Image{};
    }

    testsupport::PrivateBus dir;  // a scratch folder
};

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
        EXPECT_FALSE(std::filesystem::exists(dir.file("out.mtp"))) << c.what;
    }
}

TEST_F(MtpTool, TakesAnAddressOnlyWhenItIsWhollyANumberInTheRegion) {
    auto input = file("app.bin", std::string(100, '\x5A'));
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
    auto big = file("big.bin", std::string(15000, '\x22'));

    rlimit saved{};
    ::getrlimit(RLIMIT_FSIZE, &saved);
    auto previous = std::signal(SIGXFSZ, SIG_IGN);  // the write fails with EFBIG instead
    rlimit small{4096, saved.rlim_max};
    ::setrlimit(RLIMIT_FSIZE, &small);
    auto r = mtp({"pack", big, "-o", dir.file("fw.mtp")});
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find(dir.file("fw.mtp") + ": cannot write"), std::string::npos) << r.err;
    EXPECT_EQ(readFile(dir.file("fw.mtp")), before);
    EXPECT_EQ(othersThan({"small.bin", "big.bin", "fw.mtp"}), std::vector<std::string>{});

    ASSERT_EQ(mtp({"pack", big, "-o", dir.file("fw.mtp")}).status, 0);
    EXPECT_EQ(packed(dir.file("fw.mtp")).data.size(), 15000u);
}

TEST_F(MtpTool, RefusesFilesThatAreNotRegularAtOnce) {
    auto fifo = dir.file("f.mtp");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto good = file("small.bin", std::string(100, '\x11'));
    const std::vector<std::string> runs[] = {
        {"info", fifo},
        {"pack", fifo, "-o", dir.file("x.mtp")},
        {"pack", good, "-o", fifo},  // replacing a FIFO with a file is not what was asked
        {"pack", good, "-o", "/dev/null"},
    };
    for (const auto &args : runs) {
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
    auto ok = mtp({"info", "--json", dir.file("fw.mtp")});
    EXPECT_EQ(ok.status, 0);
    EXPECT_EQ(ok.out, "{\"file\":\"" + dir.file("fw.mtp") +
                          "\",\"ok\":true,\"format_version\":1,\"device\":\"04d9:8022\",\"image_size\":100,"
                          "\"first_address\":0,\"last_address\":99,\"pages\":2,\"crc32\":\"" +
                          crcText + "\"}\n");

    auto rejected = mtp({"info", input});
    EXPECT_EQ(rejected.status, 1);
    EXPECT_EQ(rejected.out, "");
    EXPECT_NE(rejected.err.find("REJECTED: " + input + ": not a firmware file"), std::string::npos) << rejected.err;
    auto rejectedJson = mtp({"info", "--json", input});
    EXPECT_EQ(rejectedJson.status, 1);
    EXPECT_EQ(rejectedJson.out, "{\"file\":\"" + input + "\",\"ok\":false,\"error\":\"" + input +
                                    ": not a firmware file (wrong magic)\"}\n");
    EXPECT_EQ(mtp({"info", "-j", input}).out, rejectedJson.out) << "-j is --json";
}

}  // namespace
