#pragma once
// corvane-mtp feed: publishing a release feed (feed/repository.h) from the
// vendor's key files: create, add, timestamp, rotate, verify.
namespace tools {

// argv[0] is "feed"; the exit status.
int feedCommand(int argc, char **argv);

}  // namespace tools
