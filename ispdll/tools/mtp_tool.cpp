// corvane-mtp: makes and inspects .mtp firmware files.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "crc32.h"
#include "ihex.h"
#include "mtp_file.h"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: corvane-mtp pack INPUT -o OUTPUT.mtp [--address N]\n"
                 "       corvane-mtp info FILE.mtp\n"
                 "INPUT is a raw binary, or Intel HEX when it ends in .hex or .ihex.\n");
    return 2;
}

// The size test comes first because s.size() - suffix.size() would wrap for a shorter s. The
// comparison is case-sensitive.
bool endsWith(const std::string &s, const std::string &suffix) {
    return s.size() >= suffix.size() && s.compare(s.size() - suffix.size(), suffix.size(), suffix) == 0;
}

// Reads at most cap + 1 bytes. The extra byte lets the caller tell a file of exactly cap bytes
// from a larger one without reading all of the latter: out.size() > cap means too large.
bool readAll(const std::string &path, std::vector<std::uint8_t> &out, std::size_t cap) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.clear();
    char c;
    while (out.size() <= cap && in.get(c)) out.push_back(static_cast<std::uint8_t>(c));
    return true;
}

int pack(int argc, char **argv) {
    std::string input, output;
    unsigned long address = 0;
    // Starts at 2, past the program name and "pack". An option in last place has no value to take,
    // so it falls through to the operand branches; a second operand is a usage error.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-o" && i + 1 < argc) output = argv[++i];
        else if (arg == "--address" && i + 1 < argc) address = std::strtoul(argv[++i], nullptr, 0);
        else if (input.empty()) input = arg;
        else return usage();
    }
    if (input.empty() || output.empty()) return usage();
    std::vector<std::uint8_t> bytes;
    const std::size_t cap = 4 * 1024 * 1024;  // far above any sensible HEX text
    if (!readAll(input, bytes, cap)) {
        std::fprintf(stderr, "corvane-mtp: cannot read %s\n", input.c_str());
        return 1;
    }
    if (bytes.size() > cap) {
        std::fprintf(stderr, "corvane-mtp: %s is too large\n", input.c_str());
        return 1;
    }
    std::vector<std::uint8_t> data;
    // The name alone decides the format; the content is not examined.
    if (endsWith(input, ".hex") || endsWith(input, ".ihex")) {
        auto result = ihex::parse(std::string(bytes.begin(), bytes.end()), isp::mtp::kMaxImage);
        if (auto *why = std::get_if<std::string>(&result)) {
            std::fprintf(stderr, "corvane-mtp: %s: %s\n", input.c_str(), why->c_str());
            return 1;
        }
        auto &image = std::get<ihex::Image>(result);
        // A HEX file carries its own addresses, so its base replaces whatever --address gave.
        address = image.base;
        data = std::move(image.data);
    } else {
        data = std::move(bytes);
    }
    // The address is checked before the subtraction, which is unsigned and would wrap if address
    // were above kMaxImage. Were the limit the 15744 of the message, an address of 256 would leave
    // room for 15488 bytes.
    if (data.empty() || address > isp::mtp::kMaxImage || data.size() > isp::mtp::kMaxImage - address) {
        std::fprintf(stderr, "corvane-mtp: image does not fit the 15744-byte application region\n");
        return 1;
    }
    auto file = isp::mtp::build(data, static_cast<std::uint32_t>(address));
    std::ofstream out(output, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char *>(file.data()), static_cast<std::streamsize>(file.size()));
    // This one test covers the open, the write and the flush: a failed open or write leaves the
    // stream in a failed state, which flush() does not clear. Without the flush, an error on
    // buffered bytes would show only in the destructor, after success was reported.
    if (!out.flush()) {
        std::fprintf(stderr, "corvane-mtp: cannot write %s\n", output.c_str());
        return 1;
    }
    std::printf("%s: %zu bytes at 0x%04lX, CRC-32 0x%08X\n", output.c_str(), data.size(), address,
                isp::crc32(data));
    return 0;
}

int info(const char *path) {
    auto result = isp::mtp::load(path);
    // A string in the result is the reason for the rejection; otherwise it holds the image.
    if (auto *why = std::get_if<std::string>(&result)) {
        std::printf("%s: REJECTED: %s\n", path, why->c_str());
        return 1;
    }
    const auto &image = std::get<isp::mtp::Image>(result);
    std::printf("%s: OK\n  format version %u\n  device %04x:%04x\n  image %zu bytes, 0x%04X..0x%04X, %u pages\n"
                "  CRC-32 0x%08X\n",
                path, image.formatVersion, image.vendorId, image.productId, image.data.size(), image.loadAddress,
                image.lastAddress(), image.pageCount(), image.crc);
    return 0;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc >= 2 && std::string(argv[1]) == "pack") return pack(argc, argv);
    if (argc == 3 && std::string(argv[1]) == "info") return info(argv[2]);
    return usage();
}
