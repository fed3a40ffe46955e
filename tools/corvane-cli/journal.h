#pragma once
// The station's lines in the systemd journal: under systemd each
// controller's line is also sent as an entry with fields to search by
// (journalctl -u corvane-station CORVANE_SERIAL=0042). Sent only when the
// process's own output is the journal's stream, as a service's is; anywhere
// else the line on stdout is all there is, and nothing is sent.
#include <string>

#include "records/file_facts.h"
#include "tools/run/flash_job.h"

namespace tools {

// What the journal is told of one controller's flash.
struct JournalLine {
    const Controller &controller;
    const Outcome &outcome;
    const char *result;              // "flashed", "failed" or "interrupted", as on its line
    double seconds;                  // from taken to done
    const records::FileFacts &file;  // as its record has them; empty when nothing is recorded
    const std::string &recordId;     // "" when no record was written
};

class Journal {
public:
    // On when stdout or stderr is the journal's stream (JOURNAL_STREAM).
    static Journal forThisProcess();

    // Whether journalStream ("DEVICE:INODE" in decimal, as systemd sets
    // JOURNAL_STREAM for a service whose output it takes; null when unset)
    // names the file that descriptor out or err is open on.
    static bool isJournalStream(const char *journalStream, int out, int err);

    bool on() const { return on_; }

    // Sends the entry; nothing when off. MESSAGE is the line a person reads,
    // PRIORITY info for flashed, warning for interrupted, err for failed,
    // and CORVANE_* fields say the rest. A journal that refuses an entry is
    // said on stderr once (the line itself still reaches it through stdout).
    void send(const JournalLine &line);

private:
    explicit Journal(bool on) : on_(on) {}

    bool on_;
    bool said_ = false;
};

}  // namespace tools
