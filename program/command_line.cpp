/*
 * Turns a program's option table into parsed options and operands, and into its help and
 * completion texts. allOptions() supplies the one list they all work from, the program's options
 * followed by the common ones. parse() first scans for JSON mode, then feeds getopt_long a table
 * in the same order, so an index from one is valid in the other. Help, version and errors end the
 * process inside parse(), so a caller that gets a Parsed back has a well-formed command line. The
 * invoked name and the JSON flag are file-level state that parse() sets and usageError() reads.
 */
#include "program/command_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <getopt.h>

#include "program/json.h"
#include "program/streams.h"

namespace program::cmdline {
namespace {

// The program as it was invoked (argv[0]): what the user typed reaches it
// again, which its bare name may not (the emulator lives off PATH).
std::string gInvokedAs;

const Option kHelp{"help", 'h', Option::Argument::None, nullptr, "show this help and exit"};
const Option kVersion{"version", 'V', Option::Argument::None, nullptr, "show the version and exit"};
// Shares the letter V with kVersion, and parse() acts on the letter, so either entry prints the
// version.
const Option kProgramVersion{"program-version", 'V', Option::Argument::None, nullptr,
                             "show the program's version and exit (so does --version alone)"};

std::vector<Option> allOptions(const Program &program) {
    std::vector<Option> all = program.options;
    all.push_back(kHelp);
    // A program whose own --version takes a value (corvane-mtp pack's
    // firmware version) keeps -V for its own version under a longer name;
    // "--version" alone still shows it (see parse()).
    const bool ownVersion = std::any_of(all.begin(), all.end(), [](const Option &o) {
        return std::string(o.name) == kVersion.name;
    });
    all.push_back(ownVersion ? kProgramVersion : kVersion);
    return all;
}

// Without a letter, four spaces stand in for "-x, ", so the long names line up.
std::string optionLabel(const Option &o) {
    std::string label = o.letter ? std::string("-") + o.letter + ", " : "    ";
    label += std::string("--") + o.name;
    if (o.argument == Option::Argument::Required) label += std::string(" ") + o.valueName;
    if (o.argument == Option::Argument::Optional) label += std::string("[=") + o.valueName + "]";
    return label;
}

constexpr std::size_t kHelpColumns = 80;

// text broken between words so that no line, begun at column `indent`,
// passes kHelpColumns; the lines after the first are indented to it.
std::string wrapped(const std::string &text, std::size_t indent) {
    std::string out;
    std::size_t column = indent;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find(' ', at);
        if (end == std::string::npos) end = text.size();
        const std::size_t length = end - at;
        // column > indent means the line already holds a word. With column at 75, a word of 4 ends
        // at 75 + 1 + 4 = 80 and stays, while one of 5 moves down. A word too long for an empty
        // line is kept whole and overruns it.
        if (column > indent && column + 1 + length > kHelpColumns) {
            out += "\n" + std::string(indent, ' ');
            column = indent;
        } else if (column > indent) {
            out += ' ';
            ++column;
        }
        out.append(text, at, length);
        column += length;
        at = end + 1;
    }
    return out;
}

// Returns -1 for anything that is no hex digit. unsignedNumber() uses it for decimal too and
// rejects digits not below the base.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Set by parse(): the command line asks for JSON, so a usage error is a
// document on stdout too.
bool g_jsonErrors = false;

// Whether the command line holds the option called "json", read as getopt
// will read it (a value is not an option; "--" ends them), so that a usage
// error met before it is reached is still a document.
bool asksForJson(const std::vector<Option> &all, int argc, char **argv) {
    // getopt_long takes an unambiguous prefix of a long name too.
    auto byName = [&](const std::string &typed) -> const Option * {
        const Option *found = nullptr;
        int prefixes = 0;
        for (const auto &o : all) {
            // An exact name wins at once, even when it is also the beginning of a longer one.
            if (typed == o.name) return &o;
            if (std::string(o.name).rfind(typed, 0) == 0) {
                found = &o;
                ++prefixes;
            }
        }
        // A prefix shared by several options names none of them.
        return prefixes == 1 ? found : nullptr;
    };
    auto byLetter = [&](char c) -> const Option * {
        for (const auto &o : all)
            if (o.letter == c) return &o;
        return nullptr;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string word = argv[i];
        if (word == "--") break;
        if (word.rfind("--", 0) == 0) {
            const auto equals = word.find('=');
            const Option *o = byName(word.substr(2, equals == std::string::npos ? std::string::npos : equals - 2));
            if (o && std::string(o->name) == "json") return true;
            // A required value not attached with '=' is the next word, so that word is skipped:
            // where --out needs a value, "--out --json" does not ask for JSON. An optional value
            // counts only after '=', so nothing is skipped for it.
            if (o && o->argument == Option::Argument::Required && equals == std::string::npos) ++i;
        } else if (word.size() > 1 && word[0] == '-') {
            // Short options can share a word. Those without a value let the scan go on to the next
            // letter; one that takes a value claims the rest of the word, or the next word when it
            // is required and nothing is left. So where o needs a value, the letters after it in
            // "-ofile" are not options.
            for (std::size_t k = 1; k < word.size(); ++k) {
                const Option *o = byLetter(word[k]);
                if (!o) break;
                if (std::string(o->name) == "json") return true;
                if (o->argument == Option::Argument::None) continue;
                if (k + 1 == word.size() && o->argument == Option::Argument::Required) ++i;
                break;
            }
        }
    }
    return false;
}

}  // namespace

bool Parsed::has(const std::string &name) const {
    return std::any_of(options.begin(), options.end(), [&](const Given &g) { return g.name == name; });
}

// An option given without its optional value adds nothing here, though has() still finds it.
std::vector<std::string> Parsed::values(const std::string &name) const {
    std::vector<std::string> out;
    for (const auto &g : options)
        if (g.name == name && g.value) out.push_back(*g.value);
    return out;
}

// The last one given wins: "--x 1 --x 2" yields "2".
std::optional<std::string> Parsed::last(const std::string &name) const {
    auto v = values(name);
    if (v.empty()) return std::nullopt;
    return v.back();
}

std::string helpText(const Program &program) {
    std::string text = std::string("Usage: ") + program.name + " " + program.synopsis + "\n";
    text += "\n" + std::string(program.description) + "\n\nOptions:\n";
    auto all = allOptions(program);
    std::size_t width = 0;
    for (const auto &o : all) width = std::max(width, optionLabel(o).size());
    for (const auto &o : all) {
        auto label = optionLabel(o);
        // Two spaces, the label padded to width and two more put the help at column width + 4, the
        // indent wrapped() gets for the following lines. With a longest label of 20, that is
        // column 24.
        text += "  " + label + std::string(width - label.size() + 2, ' ') + wrapped(o.help, width + 4) + "\n";
    }
    if (!program.commands.empty()) {
        text += "\nCommands:\n";
        std::size_t nameWidth = 0;
        for (const auto &c : program.commands) nameWidth = std::max(nameWidth, std::strlen(c.name));
        for (const auto &c : program.commands)
            text += "  " + std::string(c.name) + std::string(nameWidth - std::strlen(c.name) + 2, ' ') +
                    wrapped(c.help, nameWidth + 4) + "\n";
    }
    if (program.epilogue) text += std::string("\n") + program.epilogue;
    return text;
}

// The first word of a line tells what it lists: all commands, those that take operands, then all
// options, long names before letters. After these comes one "value" line for each option that
// requires a value, with the value's name first.
std::string completionWords(const Program &program) {
    std::string commands = "commands", files = "file-commands", longs = "options", letters, values;
    for (const auto &c : program.commands) {
        commands += std::string(" ") + c.name;
        if (c.operands) files += std::string(" ") + c.name;
    }
    for (const auto &o : allOptions(program)) {
        longs += std::string(" --") + o.name;
        if (o.letter) letters += std::string(" -") + o.letter;
        if (o.argument != Option::Argument::Required) continue;
        values += std::string("value ") + o.valueName + " --" + o.name;
        if (o.letter) values += std::string(" -") + o.letter;
        values += "\n";
    }
    return commands + "\n" + files + "\n" + longs + letters + "\n" + values;
}

// Does not return; parse() relies on that, as it uses its option pointer right after the check for
// null. The exit status is whatever streams::finish() makes of kUsageStatus.
void usageError(const Program &program, const std::string &why) {
    const std::string invoked = gInvokedAs.empty() ? program.name : gInvokedAs;
    if (g_jsonErrors) {
        const auto document =
            json::Object().add("ok", false).add("status", kUsageStatus).add("stage", "usage").add("error", why).str();
        std::printf("%s\n", document.c_str());
    } else {
        std::fprintf(stderr, "%s: %s\nTry '%s --help' for more information.\n", program.name, why.c_str(),
                     invoked.c_str());
    }
    std::exit(streams::finish(kUsageStatus));
}

Parsed parse(const Program &program, int argc, char **argv) {
    if (argc > 0 && argv[0] && *argv[0]) gInvokedAs = argv[0];
    // Recognised only as the sole argument, and absent from the option list, so the help does not
    // show it.
    if (argc == 2 && std::string(argv[1]) == "--completion-words") {
        std::fputs(completionWords(program).c_str(), stdout);
        std::exit(0);
    }
    // Handled before getopt_long, which would report a missing value where the program's own
    // --version requires one.
    if (argc == 2 && std::string(argv[1]) == "--version") {
        std::printf("%s (corvane) %s\n", program.name, CORVANE_VERSION);
        std::exit(streams::finish(0));
    }
    const auto all = allOptions(program);
    // Must come before the getopt loop, whose first error may precede the JSON option.
    g_jsonErrors = asksForJson(all, argc, argv);
    std::vector<option> table;
    std::string letters = ":";  // leading ':' tells a missing value from an unknown option
    for (const auto &o : all) {
        int has = o.argument == Option::Argument::None       ? no_argument
                  : o.argument == Option::Argument::Required ? required_argument
                                                             : optional_argument;
        // Options without a letter come back as their index past 256.
        int code = o.letter ? o.letter : 256 + static_cast<int>(&o - all.data());
        // Entries keep the order of all, because the index getopt_long reports is used on all
        // below.
        table.push_back({o.name, has, nullptr, code});
        if (o.letter) {
            letters += o.letter;
            if (o.argument == Option::Argument::Required) letters += ':';
            if (o.argument == Option::Argument::Optional) letters += "::";
        }
    }
    // getopt_long finds the end of the table by this all-zero entry.
    table.push_back({nullptr, 0, nullptr, 0});

    Parsed parsed;
    // Silences getopt's own messages; usageError() reports instead.
    opterr = 0;
    optind = 0;  // 0 also resets getopt's own state
    for (;;) {
        // getopt_long sets index for long options only, so -1 afterwards marks a short one, which
        // is looked up by its letter.
        int index = -1;
        int code = getopt_long(argc, argv, letters.c_str(), table.data(), &index);
        if (code == -1) break;
        // getopt_long has stepped past the word it complains about.
        const std::string seen = optind > 0 && optind <= argc ? argv[optind - 1] : "";
        // What was typed: the long option as written, else the short one.
        const std::string typed = seen.rfind("--", 0) == 0 || !optopt || optopt >= 256
                                      ? seen.substr(0, seen.find('='))
                                      : std::string("-") + char(optopt);
        // A known long option given an unwanted value leaves its code in optopt, while an unknown
        // long one leaves 0. So "--help=1" is told that --help takes no value, and "--nosuch=1"
        // that --nosuch is unknown.
        if (code == '?' && seen.find('=') != std::string::npos && optopt)
            usageError(program, "option " + typed + " takes no value");
        if (code == '?') usageError(program, "unknown option " + typed);
        if (code == ':') usageError(program, "option " + typed + " needs a value");
        const Option *o = nullptr;
        if (index >= 0) o = &all[static_cast<std::size_t>(index)];
        else
            for (const auto &candidate : all)
                if (candidate.letter == code) o = &candidate;
        if (!o) usageError(program, "unknown option " + seen);
        // The letters h and V are reserved: a program option using either would end up here or in
        // the version branch. Both act as soon as they are reached, before later words are
        // checked.
        if (o->letter == 'h') {
            std::fputs(helpText(program).c_str(), stdout);
            std::exit(streams::finish(0));
        }
        if (o->letter == 'V') {
            std::printf("%s (corvane) %s\n", program.name, CORVANE_VERSION);
            std::exit(streams::finish(0));
        }
        // Stores the full name from the table, so has() and values() also find an option typed as
        // a prefix.
        Given g{o->name, std::nullopt};
        if (optarg) g.value = optarg;
        parsed.options.push_back(std::move(g));
    }
    // GNU getopt_long by default moves operands behind the options, so those typed between options
    // are found here too, as are words after "--".
    for (int i = optind; i < argc; ++i) parsed.operands.emplace_back(argv[i]);
    return parsed;
}

// Accepts digits only, with no sign or spaces. "0x10" is 16 and "010" is decimal 10; "0x" alone is
// too short to count as hex and fails on its 'x'.
std::optional<std::uint64_t> unsignedNumber(const std::string &text, std::uint64_t max) {
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const std::size_t from = hex ? 2 : 0;
    const unsigned base = hex ? 16 : 10;
    if (text.size() == from) return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = from; i < text.size(); ++i) {
        int digit = hexDigit(text[i]);
        if (digit < 0 || static_cast<unsigned>(digit) >= base) return std::nullopt;
        // Tests before multiplying, so value neither passes max nor overflows. With max 255 and
        // value 25, a 5 gives (255 - 5) / 10 = 25 and is taken; a 6 gives 24 and is refused. The
        // first condition keeps max - digit from wrapping when max is below the digit.
        if (static_cast<unsigned>(digit) > max || value > (max - static_cast<unsigned>(digit)) / base)
            return std::nullopt;
        value = value * base + static_cast<unsigned>(digit);
    }
    return value;
}

// The cast keeps bytes from 0x80 up, as in UTF-8 text, from comparing as negative where char is
// signed; they do not count as control characters.
bool hasControlCharacter(const std::string &text) {
    return std::any_of(text.begin(), text.end(),
                       [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; });
}

}  // namespace program::cmdline
