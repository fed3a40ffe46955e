// corvane-mtp: makes and inspects .mtp firmware files.
#include <cctype>
#include <string>

#include "program/command_line.h"
#include "program/streams.h"
#include "tools/corvane-mtp/commands.h"
#include "tools/corvane-mtp/key_package.h"
#include "tools/corvane-mtp/mtp_feed.h"
#include "tools/corvane-mtp/mtp_keys.h"

namespace tools::mtp {

namespace cmdline = program::cmdline;

using Option = cmdline::Option;
using Arg = Option::Argument;

// One option table serves all the commands but feed, so the parser by itself accepts any of these
// options with any command; run() decides which go together. The long names are also the keys that
// run() and the commands pass to args.has() and args.last(), so a name changed here has to change
// there too.
const cmdline::Program kMtp{
    "corvane-mtp",
    "[OPTION]... pack INPUT -o OUTPUT.mtp\n"
    "  or:  corvane-mtp [OPTION]... pack INPUT -o OUT.mtp --version X.Y.Z\n"
    "  or:  corvane-mtp [OPTION]... sign FILE.mtp --key NAME.key\n"
    "  or:  corvane-mtp [OPTION]... info FILE.mtp\n"
    "  or:  corvane-mtp [OPTION]... keygen NAME\n"
    "  or:  corvane-mtp [OPTION]... keys [KEYFILE]\n"
    "  or:  corvane-mtp [OPTION]... keys --id KEYFILE\n"
    "  or:  corvane-mtp [OPTION]... key-package NAME.pub [--version X.Y.Z]\n"
    "  or:  corvane-mtp feed COMMAND FEED... (corvane-mtp feed --help)",
    "Make a .mtp firmware file for the Tessaro controller from a raw binary or an\n"
    "Intel HEX image (told apart by content, whatever the file is called), sign\n"
    "one, or check one and show what it holds. Trusted public keys are read from\n"
    "the folder CORVANE_TRUSTED_KEYS names, else from /usr/share/corvane/keys and\n"
    "/etc/corvane/keys.",
    {
        {"output", 'o', Arg::Required, "FILE",
         "pack: write the firmware file here (replaced only when complete); keys KEYFILE: write the secret key's "
         "public half here (never over a file)"},
        {"address", 'a', Arg::Required, "N", "pack: load address of a raw binary (decimal or 0x hex; default 0)"},
        {"version", 0, Arg::Required, "X.Y.Z",
         "pack: make a format 2 file for firmware version X.Y.Z (without it, format 1)"},
        {"board", 'b', Arg::Required, "N",
         "pack: the board the firmware is for, as the controller reports it (default 0: any board)"},
        {"sign", 's', Arg::Required, "FILE", "pack: sign the format 2 file with this secret key (NAME.key)"},
        {"key", 'k', Arg::Required, "FILE", "sign: the secret key (NAME.key) to sign with"},
        {"passphrase-file", 0, Arg::Required, "FILE",
         "keygen, sign, pack --sign: the secret key's passphrase is the first line of FILE (else asked on the "
         "terminal)"},
        {"no-passphrase", 0, Arg::None, nullptr, "keygen: write the secret key unencrypted, as corvane 1.2 did"},
        {"json", 'j', Arg::None, nullptr, "info, keys: print one JSON document on stdout"},
        {"id", 0, Arg::None, nullptr, "keys KEYFILE: print the key's id alone, as a revoked list takes it"},
        {"feed", 0, Arg::Required, "URL", "key-package: the vendor's release feed, for corvane to follow"},
        {"feed-root", 0, Arg::Required, "FILE", "key-package --feed: the feed's first trusted root (1.root.json)"},
        {"quiet", 'q', Arg::None, nullptr, "print nothing but errors"},
        {"verbose", 'v', Arg::None, nullptr, "say which kind of input pack read"},
    },
    {
        {"pack", "INPUT", "make OUTPUT.mtp from INPUT, a raw binary or Intel HEX"},
        {"sign", "FILE.mtp", "add a signature by --key to the format 2 FILE.mtp"},
        {"info", "FILE.mtp", "check FILE.mtp, its signatures and whether it is trusted"},
        {"keygen", "NAME",
         "make a key pair: NAME.key (secret, mode 0600, sealed under a passphrase asked twice) and NAME.pub"},
        {"keys", "[KEYFILE]",
         "list the trusted keys, where each came from, the revoked and what was passed over; with KEYFILE, the id "
         "of that public or secret key"},
        {"key-package", "NAME.pub",
         "write corvane-keys-NAME_VERSION_all.deb here, a Debian package that installs the key into "
         "/usr/share/corvane/keys/ (--version: the package's, default 1.0)"},
        {"feed", "COMMAND FEED", "publish a release feed: create, add, timestamp, rotate, verify (feed --help)"},
    },
    "Exit status:\n"
    "  0  the file was written, or is a valid firmware file that corvane would load\n"
    "  1  the input or the file was refused, or could not be written; keys: a key\n"
    "     folder could not be read whole, so every file is refused as untrusted\n"
    "  2  the command line was wrong\n"};

// Picks the command and returns its exit status. The feed test comes before the parse because
// kMtp's table would be applied to options such as --root-key, which it does not list. Only
// argv[1] is looked at, so feed has to be the first word, and argv + 1 makes it the argv[0] of
// feedCommand. The checks below run before a command starts, so a misplaced option they catch
// stops the program before a file is touched.
int run(int argc, char **argv) {
    // A feed's commands have options of their own.
    if (argc > 1 && std::string(argv[1]) == "feed") return feedCommand(argc - 1, argv + 1);
    // The operands include the command itself: "keygen acme" gives {"keygen", "acme"}, so a
    // command's first own argument is operands[1] and a size of 2 means one argument.
    auto args = cmdline::parse(kMtp, argc, argv);
    // Set by position: quiet, verbose, json must stay in the order of the fields of Settings.
    Settings settings{args.has("quiet"), args.has("verbose"), args.has("json")};
    if (args.operands.empty())
        cmdline::usageError(kMtp, "no command given (pack, sign, info, keygen, keys or key-package)");
    // Reading operands[0], like the later reads of operands[1], counts on usageError not coming
    // back after the size check before it.
    const std::string &command = args.operands[0];
    if (settings.json && command != "info" && command != "keys")
        cmdline::usageError(kMtp, "--json applies to info and keys only");
    // --sign is the option of pack that names a key file, not the sign command, which takes --key
    // instead. Refusing it here for the other commands also lets the passphrase check further down
    // use it as a mark of pack.
    if (command != "pack" && (args.has("address") || args.has("board") || args.has("sign")))
        cmdline::usageError(kMtp, "--address, --board and --sign apply to pack only");
    if (command != "pack" && command != "key-package" && args.has("version"))
        cmdline::usageError(kMtp, "--version applies to pack and key-package only");
    if (command != "pack" && command != "keys" && args.has("output"))
        cmdline::usageError(kMtp, "-o applies to pack and keys KEYFILE only");
    if (command != "sign" && args.has("key")) cmdline::usageError(kMtp, "--key applies to sign only");
    if (command != "keys" && args.has("id")) cmdline::usageError(kMtp, "--id applies to keys KEYFILE only");
    if (command != "keygen" && args.has("no-passphrase"))
        cmdline::usageError(kMtp, "--no-passphrase applies to keygen only");
    // Both options belong to keygen, but one asks for an unsealed key and the other gives the
    // passphrase to seal it with, so they contradict each other.
    if (args.has("no-passphrase") && args.has("passphrase-file"))
        cmdline::usageError(kMtp, "--no-passphrase and --passphrase-file: choose one");
    // By now --sign can only have come with pack, so has("sign") stands for "pack --sign". A plain
    // pack with --passphrase-file is refused, as it has no key to open.
    if (args.has("passphrase-file") && command != "keygen" && command != "sign" && !args.has("sign"))
        cmdline::usageError(kMtp, "--passphrase-file applies to keygen, sign and pack --sign only");
    if (command == "pack") return pack(args, settings);
    if (command == "sign") return sign(args, settings);
    if (command == "info") return info(args, settings);
    if (command == "keygen") return keygen(args, settings);
    if ((args.has("feed") || args.has("feed-root")) && command != "key-package")
        cmdline::usageError(kMtp, "--feed and --feed-root apply to key-package only");
    if (command == "key-package") {
        if (args.operands.size() != 2) cmdline::usageError(kMtp, "key-package takes one NAME.pub");
        const std::string version = args.last("version").value_or("1.0");
        // Empty is tested first, as version[0] is read next. The cast keeps isdigit defined for
        // bytes above 127, which may be negative as plain char. "1.0" and "2.1+3" pass; "v1.0"
        // fails on its first character, "1.0-2" on the '-' and "1.0~rc1" on the letters.
        if (version.empty() || !std::isdigit(static_cast<unsigned char>(version[0])) ||
            version.find_first_not_of("0123456789.+~") != std::string::npos)
            cmdline::usageError(kMtp, "--version " + version + ": not a Debian version (digits, '.', '+', '~')");
        const auto url = args.last("feed"), feedRoot = args.last("feed-root");
        // Unequal means that just one of the two was given. With both or neither the command goes
        // on, so a url below guarantees a feedRoot to dereference.
        if (url.has_value() != feedRoot.has_value())
            cmdline::usageError(kMtp, "key-package takes --feed URL and --feed-root FILE together");
        // Stays empty without --feed, and then the package is asked for with the key alone.
        std::optional<PackagedFeed> feed;
        if (url) feed = PackagedFeed{*url, *feedRoot};
        return keyPackage(args.operands[1], version, settings.quiet, feed);
    }
    if (command == "keys") {
        if (args.operands.size() > 2) cmdline::usageError(kMtp, "keys takes at most one KEYFILE");
        // Only the word keys was given: the trusted keys are listed. -o and --id act on one key
        // file, so they are refused here instead of being silently ignored.
        if (args.operands.size() == 1) {
            if (args.has("output")) cmdline::usageError(kMtp, "-o needs keys KEYFILE, a secret key");
            if (args.has("id")) cmdline::usageError(kMtp, "--id needs keys KEYFILE");
            return listKeys(settings.json, settings.quiet);
        }
        if (settings.json && args.has("id")) cmdline::usageError(kMtp, "--id and --json: choose one");
        // --id with --json was refused above, so the order of these tests does not matter. Without
        // either, the key is shown as a sentence, the one form that --quiet silences.
        const auto show = settings.json    ? KeyFileShow::kJson
                          : args.has("id") ? KeyFileShow::kId
                                           : KeyFileShow::kSentence;
        return showKeyFile(args.operands[1], args.last("output"), show, settings.quiet);
    }
    // No return follows, so run() depends on usageError ending the program here; if it came back,
    // control would fall off the end of a function that must return an int.
    cmdline::usageError(kMtp, "unknown command " + command);
}

}  // namespace tools::mtp

int main(int argc, char **argv) {
    // The streams are set up before run() can print. finish() takes run()'s status as its
    // argument, so it starts only when the command is done, and what it returns is the exit status
    // of the program.
    program::streams::start("corvane-mtp");
    return program::streams::finish(tools::mtp::run(argc, argv));
}

