// When the station's lines go to the journal as entries: only when stdout or
// stderr is the stream JOURNAL_STREAM names, as systemd sets it for a
// service. The entries themselves are checked under a real systemd, in the
// real-kernel suite.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "tools/corvane-cli/journal.h"

namespace {

// Three open files: what stdout and stderr would be, and another.
struct Descriptors : ::testing::Test {
    std::FILE *files[3] = {std::tmpfile(), std::tmpfile(), std::tmpfile()};
    int out = -1, err = -1, other = -1;
    void SetUp() override {
        for (std::FILE *f : files) ASSERT_NE(f, nullptr);
        out = ::fileno(files[0]);
        err = ::fileno(files[1]);
        other = ::fileno(files[2]);
    }
    void TearDown() override {
        for (std::FILE *f : files)
            if (f) std::fclose(f);
    }
    static std::string stream(int fd, long deviceOffset = 0) {
        struct stat st {};
        EXPECT_EQ(::fstat(fd, &st), 0);
        return std::to_string(st.st_dev + deviceOffset) + ":" + std::to_string(st.st_ino);
    }
};

TEST_F(Descriptors, TheJournalIsChosenOnlyWhereItsStreamIsStdoutOrStderr) {
    const struct {
        const char *what;
        std::string journalStream;
        bool unset;
        bool open;  // false: stdout and stderr are closed
        bool on;
    } cases[] = {
        {"stdout is the stream", stream(out), false, true, true},
        {"stderr is the stream", stream(err), false, true, true},
        {"no JOURNAL_STREAM: run by hand", "", true, true, false},
        {"another file's (the output redirected by the unit's command)", stream(other), false, true, false},
        {"the same inode on another device", stream(out, 1), false, true, false},
        {"empty", "", false, true, false},
        {"no inode", stream(out).substr(0, stream(out).find(':') + 1), false, true, false},
        {"trailing text", stream(out) + "x", false, true, false},
        {"not numbers", "journal:stream", false, true, false},
        {"stdout and stderr closed", stream(out), false, false, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(tools::Journal::isJournalStream(c.unset ? nullptr : c.journalStream.c_str(), c.open ? out : -1,
                                                  c.open ? err : -1),
                  c.on)
            << c.what << ": JOURNAL_STREAM=" << c.journalStream;
}

}  // namespace
