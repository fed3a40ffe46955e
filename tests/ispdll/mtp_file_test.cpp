/*
 * Checks the building, parsing and loading of .mtp firmware images through round trips and
 * deliberate damage. An image is built in memory and spoiled in a small way, and the parser must
 * answer with a std::string reason instead of an Image. Matching a fragment of that reason shows
 * that the intended check fired, not just some check. Header CRCs are recomputed after a change
 * when a later check is the target, and left stale when the CRC itself or an earlier check is. The
 * loading test uses real filesystem nodes in a scratch directory, so it needs POSIX calls.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "protocol/bytes.h"
#include "protocol/crc32.h"
#include "emulator_process.h"
#include "protocol/mtp_file.h"
#include "protocol/sha256.h"

namespace {

using isp::mtp::Image;
using Bytes = std::vector<std::uint8_t>;

// Fills n bytes with a repeatable pattern that wraps modulo 256: index 0 gives 3, 36 gives 255, 37
// gives 6. Neighbouring bytes always differ, so data shifted by one position would not compare
// equal.
Bytes sampleData(std::size_t n) {
    Bytes d(n);
    for (std::size_t i = 0; i < n; ++i) d[i] = static_cast<std::uint8_t>(i * 7 + 3);
    return d;
}

using isp::put32;

// Rewrites the header CRC after a test has changed header fields.
Bytes resealed(Bytes b) {
    // The CRC covers bytes 0 to 23 and is stored right behind them at 24, so it never includes
    // itself. Without this step an altered field would be reported as a header CRC error and the
    // check meant for that field would not be reached.
    put32(b, 24, isp::crc32(std::span(b).first(24)));
    return b;
}

TEST(MtpFile, BuildThenParseKeepsEverything) {
    auto data = sampleData(1000);
    auto parsed = isp::mtp::parse(isp::mtp::build(data, 128));
    // The streamed std::get runs only when the assertion fails, which is when the variant holds
    // the string; on success it would throw.
    ASSERT_TRUE(std::holds_alternative<Image>(parsed)) << std::get<std::string>(parsed);
    const auto &image = std::get<Image>(parsed);
    EXPECT_EQ(image.data, data);
    EXPECT_EQ(image.loadAddress, 128u);
    // Inclusive end: 128 + 1000 - 1 = 1127.
    EXPECT_EQ(image.lastAddress(), 1127u);
    EXPECT_EQ(image.pageCount(), 16u);  // 128..1127 touches pages 2..17
    EXPECT_EQ(image.crc, isp::crc32(data));
}

// Upper boundary: 15744 bytes at address 0 must still fit, while the too_long_for_region case
// declares one byte more and must be refused.
TEST(MtpFile, AcceptsAnImageFillingTheWholeRegion) {
    auto parsed = isp::mtp::parse(isp::mtp::build(sampleData(15744), 0));
    EXPECT_TRUE(std::holds_alternative<Image>(parsed));
}

// One row of the damage table: damage receives its own copy of a valid file and returns the
// spoiled one, and reason is a fragment the parser's message has to contain.
struct BadFile {
    const char *name;
    std::function<Bytes(Bytes)> damage;
    const char *reason;
    // GoogleTest finds this by argument-dependent lookup and prints the case name instead of
    // dumping the object's raw bytes.
    friend void PrintTo(const BadFile &f, std::ostream *os) { *os << f.name; }
};

class MtpFileRejects : public ::testing::TestWithParam<BadFile> {};

TEST_P(MtpFileRejects, WithAClearReason) {
    // 300 data bytes behind a 32-byte header make a 332-byte file, and the offsets and sizes in
    // the table rely on that.
    Bytes good = isp::mtp::build(sampleData(300), 0);
    auto parsed = isp::mtp::parse(GetParam().damage(good));
    ASSERT_TRUE(std::holds_alternative<std::string>(parsed));
    EXPECT_NE(std::get<std::string>(parsed).find(GetParam().reason), std::string::npos)
        << std::get<std::string>(parsed);
}

// The last argument turns each name into part of a test name, so names must be unique and use only
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Table, MtpFileRejects,
                         ::testing::Values(BadFile{"empty", [](Bytes) { return Bytes{}; }, "empty"},
                                           BadFile{"shorter_than_header",
                                                   [](Bytes b) {
                                                       b.resize(20);
                                                       return b;
                                                   },
                                                   "truncated"},
                                           BadFile{"truncated_image",
                                                   [](Bytes b) {
                                                       // Drops the last image byte, so the header is intact
                                                       // but promises 300 bytes where 299 remain.
                                                       b.resize(b.size() - 1);
                                                       return b;
                                                   },
                                                   "truncated"},
                                           BadFile{"trailing_bytes",
                                                   [](Bytes b) {
                                                       b.push_back(0);
                                                       return b;
                                                   },
                                                   "after the image"},
                                           BadFile{"wrong_magic",
                                                   [](Bytes b) {
                                                       // Not resealed, so the header CRC is stale too; the
                                                       // magic has to be judged first for this reason to
                                                       // appear.
                                                       b[0] = 'X';
                                                       return b;
                                                   },
                                                   "magic"},
                                           BadFile{"future_version",
                                                   [](Bytes b) {
                                                       b[4] = 3;
                                                       return resealed(b);
                                                   },
                                                   "version 3"},
                                           BadFile{"header_crc",
                                                   [](Bytes b) {
                                                       // Turns load address 0 into 1, which would still fit
                                                       // the region, so the stale CRC is what gives the
                                                       // change away.
                                                       b[12] ^= 1;
                                                       return b;
                                                   },
                                                   "header CRC"},
                                           BadFile{"image_crc",
                                                   [](Bytes b) {
                                                       // Offset 40 is image byte 8, outside the header, so
                                                       // the header CRC stays valid and the image CRC has
                                                       // to catch it.
                                                       b[40] ^= 0x10;
                                                       return b;
                                                   },
                                                   "image CRC"},
                                           BadFile{"other_product",
                                                   [](Bytes b) {
                                                       // Low byte of the product id, which makes it 8023 in
                                                       // the message while the vendor stays 04d9.
                                                       b[10] = 0x23;
                                                       return resealed(b);
                                                   },
                                                   "for device 04d9:8023"},
                                           BadFile{"other_vendor",
                                                   [](Bytes b) {
                                                       b[8] = 0;
                                                       return resealed(b);
                                                   },
                                                   "for device"},
                                           BadFile{"zero_length",
                                                   [](Bytes b) {
                                                       // The length is zeroed and the file cut to its bare
                                                       // header together; otherwise the 300 leftover bytes
                                                       // would also count as data after the image.
                                                       put32(b, 16, 0);
                                                       b.resize(32);
                                                       return resealed(b);
                                                   },
                                                   "empty"},
                                           BadFile{"too_long_for_region",
                                                   [](Bytes b) {
                                                       // Only 300 image bytes follow, so the file is also
                                                       // shorter than it claims; the region check must be
                                                       // the one reported.
                                                       put32(b, 16, 15745);
                                                       return resealed(b);
                                                   },
                                                   "does not fit"},
                                           BadFile{"address_past_region",
                                                   [](Bytes b) {
                                                       // 15600 + 300 = 15900, past the 15744-byte region
                                                       // although address and length would each be
                                                       // acceptable alone.
                                                       put32(b, 12, 15600);
                                                       return resealed(b);
                                                   },
                                                   "does not fit"},
                                           BadFile{"address_overflow",
                                                   [](Bytes b) {
                                                       // Added in 32 bits, 0xFFFFFF00 + 300 wraps round to
                                                       // 44 and would seem to fit, so the range check must
                                                       // not depend on a wrapping sum.
                                                       put32(b, 12, 0xFFFFFF00u);
                                                       return resealed(b);
                                                   },
                                                   "does not fit"}),
                         [](const auto &info) { return std::string(info.param.name); });

// Format 2: the header's version, board and SHA-256, and the signature
// blocks after the image, each kept as it stands.
TEST(MtpFile2, BuildThenParseKeepsEverything) {
    auto data = sampleData(1000);
    Bytes file = isp::mtp::build2(data, 128, {1, 2, 65535}, 7);
    // Copied before the signatures are added because appendSignature extends file in place;
    // signedBytes must later equal exactly this unsigned header and image.
    const Bytes covered = file;
    isp::mtp::Signature sig;
    sig.keyId.fill(0x11);
    sig.publicKey.fill(0x22);
    sig.bytes.fill(0x33);
    isp::mtp::appendSignature(file, sig);
    // Only the key id changes for the second block, which lets the checks below prove that both
    // blocks survive in the order they were appended.
    sig.keyId.fill(0x44);
    isp::mtp::appendSignature(file, sig);
    auto parsed = isp::mtp::parse(file);
    ASSERT_TRUE(std::holds_alternative<Image>(parsed)) << std::get<std::string>(parsed);
    const auto &image = std::get<Image>(parsed);
    EXPECT_EQ(image.formatVersion, 2);
    EXPECT_EQ(image.data, data);
    EXPECT_EQ(image.loadAddress, 128u);
    EXPECT_EQ(image.crc, isp::crc32(data));
    EXPECT_EQ(image.version, (isp::mtp::FirmwareVersion{1, 2, 65535}));
    EXPECT_EQ(image.board, 7);
    EXPECT_EQ(image.sha256, isp::sha256(data));
    EXPECT_EQ(image.signedBytes, covered);
    ASSERT_EQ(image.signatures.size(), 2u);
    EXPECT_EQ(image.signatures[0].keyId[0], 0x11);
    EXPECT_EQ(image.signatures[1].keyId[0], 0x44);
    EXPECT_EQ(image.signatures[1].publicKey[31], 0x22);
    EXPECT_EQ(image.signatures[1].bytes[63], 0x33);
}

// Rewrites a format 2 header's CRC after a test has changed its fields.
Bytes resealed2(Bytes b) {
    // Same scheme as resealed, but the longer header keeps its CRC at offset 76, over the 76 bytes
    // before it.
    put32(b, 76, isp::crc32(std::span(b).first(76)));
    return b;
}

// Walks a table like the format 1 one inside a single test. The header takes 80 bytes here, so
// offset 100 is image byte 20. Names may contain spaces because they appear only in failure
// messages.
TEST(MtpFile2, RejectsWithAClearReason) {
    const Bytes good = isp::mtp::build2(sampleData(300), 0, {1, 0, 0});
    const Bytes block(isp::mtp::kSignatureSize, 0x5A);
    const struct {
        const char *name;
        std::function<Bytes(Bytes)> damage;
        const char *reason;
    } cases[] = {
        {"shorter than its header", [](Bytes b) { b.resize(60); return b; }, "format 2 header alone is 80"},
        {"header size", [](Bytes b) { b[6] = 32; return resealed2(b); }, "bad header size"},
        {"header CRC", [](Bytes b) { b[25] ^= 1; return b; }, "header CRC"},
        {"reserved byte", [](Bytes b) { b[70] = 1; return resealed2(b); }, "byte 70 is reserved"},
        {"image SHA-256", [](Bytes b) { b[40] ^= 1; return resealed2(b); }, "image SHA-256 mismatch"},
        {"image CRC", [](Bytes b) { b[100] ^= 1; return b; }, "image CRC"},
        {"part of a signature block", [&](Bytes b) {
             // Adds 103 bytes, one short of a block, so the tail cannot be divided into 104-byte
             // blocks.
             b.insert(b.end(), block.begin(), block.end() - 1);
             return b;
         }, "not a whole number of 104-byte signature blocks"},
        {"too many signatures", [&](Bytes b) {
             // Nine complete blocks divide evenly, leaving the limit of eight as the rule that is
             // broken.
             for (int i = 0; i < 9; ++i) b.insert(b.end(), block.begin(), block.end());
             return b;
         }, "carries 9 signatures, at most 8"},
        {"other board's device", [](Bytes b) { b[10] = 0x23; return resealed2(b); }, "for device 04d9:8023"},
    };
    for (const auto &c : cases) {
        // damage takes its argument by value, so good stays intact for the next case.
        auto parsed = isp::mtp::parse(c.damage(good));
        ASSERT_TRUE(std::holds_alternative<std::string>(parsed)) << c.name;
        EXPECT_NE(std::get<std::string>(parsed).find(c.reason), std::string::npos)
            << c.name << ": " << std::get<std::string>(parsed);
    }
}

// Each part runs from 0 to 65535, so 65536 is refused, as are signs, spaces, a prefix, empty parts
// and any count of parts other than three.
TEST(MtpFile2, VersionTextRoundTripsAndRefusesTheRest) {
    EXPECT_EQ(isp::mtp::parseVersion("0.10.65535"), (isp::mtp::FirmwareVersion{0, 10, 65535}));
    EXPECT_EQ(isp::mtp::versionText({3, 0, 12}), "3.0.12");
    for (const char *bad : {"", "1", "1.2", "1.2.3.4", "1.2.65536", "1.-2.3", "+1.2.3", "1.2.3 ", "1..3", "v1.2.3"})
        EXPECT_FALSE(isp::mtp::parseVersion(bad).has_value()) << bad;
}

// Anything but a regular file is refused at once, a FIFO without a writer
// included (reading it would block for ever), and the reason names the file.
TEST(MtpFileLoad, RejectsWhatCannotBeRead) {
    testsupport::PrivateBus dir;  // a scratch directory
    auto big = dir.file("big.mtp");
    testsupport::writeFile(big, Bytes(40000, 0));
    auto fifo = dir.file("fifo.mtp");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto socketPath = dir.file("socket.mtp");
    int listener = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // Copies at most one byte less than the array holds; addr was zeroed, so the path stays
    // terminated. The scratch path has to be short enough for sun_path, since a cut one would bind
    // a different name from the one loaded below.
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    // Binding alone creates the socket node on disk, so no listen call is needed.
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr *>(&addr), sizeof addr), 0);
    auto corrupt = dir.file("corrupt.mtp");
    // Forty zero bytes exceed the 32-byte format 1 header, so the file gets past the length check
    // and fails on its magic.
    testsupport::writeFile(corrupt, Bytes(40, 0));
    const std::pair<std::string, const char *> cases[] = {
        {dir.file("missing.mtp"), "cannot open: No such file or directory"},
        {dir.root(), "is a directory, not a regular file"},
        {fifo, "is a FIFO, not a regular file"},
        {socketPath, "is a socket, not a regular file"},
        {"/dev/zero", "is a character device, not a regular file"},
        {big, "too large"},
        {corrupt, "wrong magic"},
    };
    for (const auto &[path, reason] : cases) {
        auto result = isp::mtp::load(path.c_str());
        ASSERT_TRUE(std::holds_alternative<std::string>(result)) << path;
        const auto &why = std::get<std::string>(result);
        // rfind with position 0 can match only at the very start, which makes this a prefix test
        // for the path and a colon.
        EXPECT_EQ(why.rfind(path + ": ", 0), 0u) << why;
        EXPECT_NE(why.find(reason), std::string::npos) << why;
    }
    ::close(listener);
    // Kept out of the table because this reason has no path prefix and is compared as a whole.
    auto unnamed = isp::mtp::load("");
    ASSERT_TRUE(std::holds_alternative<std::string>(unnamed));
    EXPECT_EQ(std::get<std::string>(unnamed), "no file name given");
}

}  // namespace
