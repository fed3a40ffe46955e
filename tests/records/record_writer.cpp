// Writes records into the history it is given, one after another, until it
// is killed: "committed ID" on stdout once each is committed. The test that
// kills it at random points then looks for every record it said.
#include <cstdio>
#include <variant>

#include "records/recorder.h"
#include "sample_records.h"

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: record_writer HISTORY\n");
        return 2;
    }
    auto opened = records::Recorder::open(argv[1]);
    if (auto *e = std::get_if<records::Error>(&opened)) {
        std::fprintf(stderr, "record_writer: %s\n", e->text().c_str());
        return 1;
    }
    auto &recorder = std::get<records::Recorder>(opened);
    for (int n = 0;; ++n) {
        const auto r = testsupport::flashed(n % 60);
        if (auto e = recorder.write(r)) {
            std::fprintf(stderr, "record_writer: %s\n", e->text().c_str());
            return 1;
        }
        std::printf("committed %s\n", r.id.c_str());
        std::fflush(stdout);
    }
}
