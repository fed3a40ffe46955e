// Every fuzz target's seeds and every input a fuzzer once found a fault
// with, replayed through the same entry points.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

using Entry = int (*)(const std::uint8_t *, std::size_t);
// C linkage and this exact signature let each name match the entry point that its fuzz source
// defines through FUZZ_ENTRY.
extern "C" int fuzz_mtp(const std::uint8_t *, std::size_t);
extern "C" int fuzz_ihex(const std::uint8_t *, std::size_t);
extern "C" int fuzz_session(const std::uint8_t *, std::size_t);
extern "C" int fuzz_requests(const std::uint8_t *, std::size_t);
extern "C" int fuzz_path(const std::uint8_t *, std::size_t);
extern "C" int fuzz_json(const std::uint8_t *, std::size_t);
extern "C" int fuzz_keys(const std::uint8_t *, std::size_t);
extern "C" int fuzz_feed(const std::uint8_t *, std::size_t);

namespace {

// The name is both the corpus subfolder and the test's suffix, so it must suit a gtest name as
// well as match the folder.
struct Target {
    const char *name;
    Entry entry;
    friend void PrintTo(const Target &t, std::ostream *os) { *os << t.name; }
};

class Replay : public ::testing::TestWithParam<Target> {};

TEST_P(Replay, EveryKeptInputRunsClean) {
    // A missing folder makes the iterator throw, which fails the test.
    const auto dir = std::filesystem::path(CORVANE_FUZZ_CORPUS) / GetParam().name;
    int inputs = 0;
    for (const auto &file : std::filesystem::directory_iterator(dir)) {
        std::ifstream in(file.path(), std::ios::binary);
        std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        SCOPED_TRACE(file.path().string());
        // The return value says nothing: the entries shown return 0 whatever the input. A failed
        // FUZZ_CHECK traps instead, which ends the whole process and not just this test.
        GetParam().entry(bytes.data(), bytes.size());
        ++inputs;
    }
    // Without this, an empty folder would pass with nothing replayed.
    EXPECT_GT(inputs, 0) << "no seeds in " << dir;
}

// A new target needs its declaration above, a row here and a corpus folder with at least one
// input.
INSTANTIATE_TEST_SUITE_P(Targets, Replay,
                         ::testing::Values(Target{"mtp", fuzz_mtp}, Target{"ihex", fuzz_ihex},
                                           Target{"session", fuzz_session}, Target{"requests", fuzz_requests},
                                           Target{"path", fuzz_path}, Target{"json", fuzz_json},
                                           Target{"keys", fuzz_keys}, Target{"feed", fuzz_feed}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
