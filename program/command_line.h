#pragma once
// The command line as corvane's three programs read it, on getopt_long:
// -h/--help prints the help on stdout and exits 0, -V/--version prints the
// version and exits 0 (a program with an option of its own called "version"
// keeps -V as --program-version, and --version alone still shows the
// version), `--` ends the options, and a usage error is one line
// on stderr naming what was wrong, then exit status 2. When the command line
// holds the option called "json", a usage error is instead one JSON document
// on stdout: {"ok":false,"status":2,"stage":"usage","error":"WHY"}. Either
// way the exit goes through program::streams::finish(), so that an answer
// that could not be written is not a success.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace program::cmdline {

constexpr int kUsageStatus = 2;

struct Option {
    enum class Argument { None, Required, Optional };
    const char *name;  // long name, without "--"
    char letter;       // short name, or 0 for none
    Argument argument;
    const char *valueName;  // shown in the help, e.g. "FILE"
    const char *help;
};

// A command of a program that takes one (corvane-cli list, flash, ...). The
// help's "Commands:" and the shell completion are made from these.
struct Command {
    const char *name;      // "flash"
    const char *operands;  // the files it takes, e.g. "FILE.mtp"; nullptr for none
    const char *help;
};

struct Program {
    const char *name;               // "corvane-cli"
    const char *synopsis;           // what follows the name in "Usage:", may hold several lines
    const char *description;        // one paragraph under the usage line
    std::vector<Option> options;    // -h and -V are added
    std::vector<Command> commands;  // listed after the options; empty for a program without
    const char *epilogue;           // text after the commands (exit status), or nullptr
};

struct Given {
    std::string name;  // the option's long name
    std::optional<std::string> value;
};

struct Parsed {
    std::vector<Given> options;  // in command-line order
    std::vector<std::string> operands;

    bool has(const std::string &name) const;
    std::vector<std::string> values(const std::string &name) const;
    // The value of the last occurrence, if any.
    std::optional<std::string> last(const std::string &name) const;
};

// Parses argv; exits for -h, -V and usage errors. `--completion-words`,
// alone, prints what shell completion needs and exits 0 (completionWords()).
Parsed parse(const Program &program, int argc, char **argv);

// The reason on stderr, then a hint to run --help through the path the
// program was invoked by (after parse(); its name before), then exit 2.
[[noreturn]] void usageError(const Program &program, const std::string &why);

std::string helpText(const Program &program);

// The program's words for shell completion, generated from its tables at
// build time: one "KEY VALUE..." line each, words without spaces:
//   commands NAME...             every command
//   file-commands NAME...        the commands whose operands are files
//   options --LONG... -L...      every option, -h and -V included
//   value KIND --LONG [-L]       an option taking the next word as its value,
//                                of the kind its help names (FILE, SERIAL, N...)
std::string completionWords(const Program &program);

// The whole of text as an unsigned number: decimal, or hexadecimal after
// "0x". No sign, no spaces, nothing after it, at most max.
std::optional<std::uint64_t> unsignedNumber(const std::string &text, std::uint64_t max);

// True when text holds a control character (below 0x20, or 0x7F).
bool hasControlCharacter(const std::string &text);

}  // namespace program::cmdline
