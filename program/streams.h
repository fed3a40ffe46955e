#pragma once
// A program's own standard streams. Descriptors 0-2 are made valid before
// anything else is opened, so that no file, socket or lock a program opens
// can become its "stdout" and receive its text. stdout is checked at every
// exit: what a program prints there is its answer, and a script takes status
// 0 to mean the answer arrived whole.
#include <string>

namespace program::streams {

// The status when everything else went well but stdout could not be written.
constexpr int kWriteErrorStatus = 1;

// Opens /dev/null on whichever of 0-2 is closed (stdin write-only, stdout
// and stderr read-only, so that using one fails instead of vanishing), and
// registers the exit step that checks stdout. First thing in main().
void start(const char *programName);

// The exit step, run now: flushes and closes stdout; on failure says
// "PROGRAM: write error: REASON" on stderr and returns kWriteErrorStatus if
// status was 0, else status. A stdout closed before the program began is no
// error as long as nothing was written to it. Runs once; the exit step
// registered by start() then does nothing.
int finish(int status);

// Flushes stdout now, for a line that must go out as it happens. 0, or the
// errno of the write that failed: kept, so that finish() names that reason
// and not a later one (once a write has failed, stdio knows only that it
// did).
int flush();

// For a program that names stdout's failure itself, with its reason, as
// it happens (a long-running one that goes on without stdout): finish()
// then adds no second line about it, and still returns kWriteErrorStatus
// if status was 0.
void writeErrorReported();

// Writes "PROGRAM: text" and a newline on stderr in one write(): the line
// whole, whatever its length (stdio writes an unbuffered stream's longer
// lines in pieces), so that a line of another process on the same stderr
// never lands inside it. What cannot be written is dropped: stderr is the
// last place a program can say anything.
void errorLine(const std::string &text);

// Makes the descriptors 0-2 valid; start() calls it.
void openStandardDescriptors();

}  // namespace program::streams
