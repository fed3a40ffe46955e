// The command line as the three programs read it.
#include <gtest/gtest.h>

#include <cstdio>
#include <unistd.h>

#include "program/command_line.h"
#include "program/streams.h"

namespace {

using program::cmdline::Option;
using Arg = Option::Argument;

// Every command line parsed below runs against this table, and each row is there for a case:
// --json has no short letter, --serial must have a value, --log may have one, and --start and
// --station share a prefix so that --st fits both. -h, -V and their long forms are not listed, yet
// the tests expect them, so the parser adds them itself.
const program::cmdline::Program kTool{
    "tool",
    "[OPTION...] COMMAND",
    "Does things.",
    {
        {"json", 0, Arg::None, nullptr, "answer in JSON"},
        {"serial", 's', Arg::Required, "SERIAL", "the controller with this serial"},
        {"verbose", 'v', Arg::None, nullptr, "say more"},
        {"log", 0, Arg::Optional, "FILE", "keep a log"},
        {"start", 0, Arg::None, nullptr, "start it"},
        {"station", 0, Arg::None, nullptr, "run as a station"},
    },
    {{"flash", "FILE.mtp", "write a file"}, {"list", nullptr, "list controllers"}},
    "Exit status: 0 on success.\n",
};

// Builds an argv as main gets it: program name first, a null pointer last, and a count that leaves
// the null out.
program::cmdline::Parsed parse(std::vector<std::string> words) {
    // Inserted before any pointer is taken, since inserting moves the strings and would leave
    // earlier pointers dangling.
    words.insert(words.begin(), "tool");
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    return program::cmdline::parse(kTool, static_cast<int>(words.size()), argv.data());
}

// Flattens a result to one comparable string: a space after each option, a bar, a space before
// each operand. So -vsA1 list gives "verbose serial=A1 | list". An option without a value gets no
// '=', which keeps it apart from one given an empty value.
std::string shown(const program::cmdline::Parsed &p) {
    std::string out;
    for (const auto &g : p.options) out += g.name + (g.value ? "=" + *g.value : "") + " ";
    out += "|";
    for (const auto &o : p.operands) out += " " + o;
    return out;
}

TEST(CommandLine, OptionsAndOperandsAreReadAsGetoptReadsThem) {
    const struct {
        std::vector<std::string> words;
        std::string parsed;
    } cases[] = {
        {{"list"}, "| list"},
        {{"-v", "-s", "A1", "flash", "f.mtp"}, "verbose serial=A1 | flash f.mtp"},
        {{"-vsA1", "list"}, "verbose serial=A1 | list"},
        {{"--serial=A1", "--serial", "B2"}, "serial=A1 serial=B2 |"},
        {{"--ser", "A1"}, "serial=A1 |"},  // an unambiguous prefix
        {{"--log", "list"}, "log | list"},  // an optional value only with '='
        {{"--log=out.txt"}, "log=out.txt |"},
        {{"flash", "--", "-v"}, "| flash -v"},
        {{"--serial", "--json"}, "serial=--json |"},  // a value, not an option
    };
    for (const auto &c : cases) {
        std::string words;
        for (const auto &w : c.words) words += w + " ";
        EXPECT_EQ(shown(parse(c.words)), c.parsed) << words;
    }
    // Short and long spellings are filed under the long name in the order given; last takes the
    // later one, B.
    auto p = parse({"-s", "A", "--serial", "B"});
    EXPECT_EQ(p.last("serial"), "B");
    EXPECT_EQ(p.values("serial"), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(p.has("serial"));
    EXPECT_FALSE(p.has("json"));
    EXPECT_EQ(p.last("log"), std::nullopt);
}

// A usage error ends the process, so each case runs in a child whose exit status and stderr are
// checked. The expected text is a regular expression searched for within stderr, so a case may
// give only the first line.
TEST(CommandLineDeathTest, AUsageErrorIsOneLineNamingWhatWasWrongAndExitsTwo) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        std::vector<std::string> words;
        const char *says;
    } cases[] = {
        {{"--bogus"}, "tool: unknown option --bogus\nTry 'tool --help' for more information."},
        {{"-x"}, "tool: unknown option -x\n"},
        {{"--serial"}, "tool: option --serial needs a value\n"},
        {{"-s"}, "tool: option -s needs a value\n"},
        {{"--verbose=yes"}, "tool: option --verbose takes no value\n"},
        {{"--st"}, "tool: unknown option --st\n"},  // ambiguous: --start, --station
    };
    for (const auto &c : cases)
        EXPECT_EXIT(parse(c.words), testing::ExitedWithCode(program::cmdline::kUsageStatus), c.says) << c.words[0];
}

TEST(CommandLineDeathTest, HelpAndVersionGoToStdoutAndExitZero) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // stdout to stderr, where the death test reads.
    const auto viaStderr = [](std::vector<std::string> words) {
        // Runs inside the child only, so the test program's own stdout stays as it was.
        dup2(2, 1);
        parse(std::move(words));
    };
    EXPECT_EXIT(viaStderr({"--help"}), testing::ExitedWithCode(0), "Usage: tool \\[OPTION...\\] COMMAND");
    // Descriptions line up two spaces after the longest command name, so list gets one space more
    // than flash.
    EXPECT_EXIT(viaStderr({"-h"}), testing::ExitedWithCode(0), "  flash  write a file\n  list   list controllers");
    EXPECT_EXIT(viaStderr({"-V"}), testing::ExitedWithCode(0), "tool \\(corvane\\) " CORVANE_VERSION);
    // --json was read before the bad option, so the error comes as a JSON object whose status
    // equals the exit code.
    EXPECT_EXIT(viaStderr({"--json", "--nope"}), testing::ExitedWithCode(2),
                R"(\{"ok":false,"status":2,"stage":"usage","error":"unknown option --nope"\})");
}

TEST(CommandLine, HelpLinesStayWithinEightyColumns) {
    // A copy, so the added option does not reach the other tests.
    program::cmdline::Program wordy = kTool;
    wordy.options.push_back({"explain", 0, Arg::Required, "TOPIC",
                             "a very long explanation of what this option does, long enough that it has to be "
                             "wrapped over several lines of the help to stay readable in a terminal"});
    const auto help = program::cmdline::helpText(wordy);
    std::size_t start = 0;
    // Each pass measures one line without its newline: a line starting at 10 with its newline at
    // 13 is 3 long, and the next starts at 14.
    for (std::size_t end; (end = help.find('\n', start)) != std::string::npos; start = end + 1)
        EXPECT_LE(end - start, 80u) << help.substr(start, end - start);
    EXPECT_NE(help.find("--explain TOPIC"), std::string::npos);
    EXPECT_NE(help.find("--log[=FILE]"), std::string::npos);
}

TEST(CommandLine, CompletionWordsComeFromTheTables) {
    // Options come in table order, long names before short ones. flash is the one command with an
    // argument, hence alone under file-commands. --log has no value line because its value is
    // optional.
    EXPECT_EQ(program::cmdline::completionWords(kTool),
              "commands flash list\n"
              "file-commands flash\n"
              "options --json --serial --verbose --log --start --station --help --version -s -v -h -V\n"
              "value SERIAL --serial -s\n");
}

// The bound is inclusive: 10 passes a maximum of 10, 11 does not. 18446744073709551616 is one past
// the 64-bit range and must be refused, not wrapped to 0. Signs and leading blanks, which strtoull
// would let through, are refused too.
TEST(CommandLine, NumbersAreWholeDecimalOrHexWithinTheirBound) {
    const struct {
        const char *text;
        std::uint64_t max;
        std::optional<std::uint64_t> value;
    } cases[] = {
        {"0", 10, 0},
        {"10", 10, 10},
        {"11", 10, std::nullopt},
        {"0x1F", 255, 31},
        {"0XfF", 255, 255},
        {"0x100", 255, std::nullopt},
        {"18446744073709551615", UINT64_MAX, UINT64_MAX},
        {"18446744073709551616", UINT64_MAX, std::nullopt},
        {"0xffffffffffffffff", UINT64_MAX, UINT64_MAX},
        {"0x1ffffffffffffffff", UINT64_MAX, std::nullopt},
        {"", 10, std::nullopt},
        {"0x", 10, std::nullopt},
        {"-1", 10, std::nullopt},
        {"+1", 10, std::nullopt},
        {" 1", 10, std::nullopt},
        {"1 ", 10, std::nullopt},
        {"1a", 100, std::nullopt},
        {"0x1g", 100, std::nullopt},
    };
    for (const auto &c : cases) EXPECT_EQ(program::cmdline::unsignedNumber(c.text, c.max), c.value) << c.text;
}

TEST(CommandLine, ControlCharactersAreFound) {
    // The two bytes of the accented letter are above 0x7f; as signed chars they are negative, so a
    // plain comparison with 0x20 would take them for control characters.
    EXPECT_FALSE(program::cmdline::hasControlCharacter("SN-0042 caf\xc3\xa9"));
    EXPECT_TRUE(program::cmdline::hasControlCharacter("a\tb"));
    EXPECT_TRUE(program::cmdline::hasControlCharacter("a\x1b[31m"));
    EXPECT_TRUE(program::cmdline::hasControlCharacter("\x7f"));
    // The length is given because a string built from the literal alone would end at the NUL.
    EXPECT_TRUE(program::cmdline::hasControlCharacter(std::string("a\0b", 3)));
}

}  // namespace
