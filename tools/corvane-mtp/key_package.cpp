/*
 * Builds a Debian package that installs a public signing key and, if asked, the vendor's release
 * feed. The key, the names and the feed's URL are checked first; then the package's tree is
 * written into a temporary staging folder, its changelog compressed and dpkg-deb run on it. The
 * result is built under a temporary name in the current folder and renamed at the end, so the
 * final name never stands for a half-built package. Helpers return nullopt for success or the
 * reason as text, which keyPackage() prints through refuse() before it leaves with 1.
 */
#include "tools/corvane-mtp/key_package.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <tuple>
#include <vector>

#include "feed/client.h"
#include "protocol/input_file.h"
#include "tools/corvane-mtp/new_file.h"
#include "trust/ed25519.h"
#include "trust/key_file.h"

// POSIX has the program declare this itself. run() passes it on, so that the tools started get our
// environment.
extern char **environ;

namespace tools {
namespace {

namespace fs = std::filesystem;

int refuse(const std::string &why) {
    std::fprintf(stderr, "corvane-mtp: key-package: %s\n", why.c_str());
    return 1;
}

// Runs a program found on PATH and waits for it; its status, or why not.
std::optional<std::string> run(std::vector<std::string> words) {
    // argv points into the strings of words, which is taken by value: they are writable, as argv
    // needs, and live until the function returns. The null pointer marks the list's end.
    std::vector<char *> argv;
    for (auto &w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    // What it says goes to stderr: stdout carries our answer only.
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init(&actions);
    ::posix_spawn_file_actions_adddup2(&actions, STDERR_FILENO, STDOUT_FILENO);
    pid_t pid = -1;
    const int error = ::posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy(&actions);
    // posix_spawnp() returns its error number, so errno is not consulted here.
    if (error) return words[0] + ": cannot start: " + std::strerror(error);
    int status = 0;
    // A signal handled while waiting makes waitpid() fail with EINTR though the child still runs,
    // so the wait is taken up again.
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return words[0] + ": cannot wait for it: " + std::strerror(errno);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return std::nullopt;
    // A child killed by a signal is given as 128 plus its number, as shells do: signal 9 reads
    // "status 137".
    return words[0] + " failed (status " +
           std::to_string(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status)) + ")";
}

// Writes one file of the tree, making its parent folders first, so callers may list files in any
// order.
std::optional<std::string> put(const fs::path &path, const std::string &text, mode_t mode) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    // Only the error code tells a failure: create_directories() also returns false when the folder
    // is there already.
    if (ec) return path.parent_path().string() + ": cannot create: " + ec.message();
    return writeNewFile(path, std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()), mode);
}

// A Debian package name from the key file's name: lower-case letters,
// digits, '+', '-' and '.', starting with a letter or digit.
bool packageNameOk(const std::string &name) {
    // isalnum() lets a capital through, but the loop below looks at the first character again and
    // refuses it: "Acme" fails there, while "acme-2" passes.
    if (name.empty() || !std::isalnum(static_cast<unsigned char>(name[0]))) return false;
    for (char c : name)
        if (!(std::islower(static_cast<unsigned char>(c)) || std::isdigit(static_cast<unsigned char>(c)) || c == '+' ||
              c == '-' || c == '.'))
            return false;
    return true;
}

// Removes the staging folder however the build ends.
struct Staging {
    // Empty until mkdtemp() has made the folder, so that leaving before then removes nothing.
    fs::path root;
    ~Staging() {
        std::error_code ec;
        // The form with an error code does not throw when a file cannot be removed, as a
        // destructor must not.
        if (!root.empty()) fs::remove_all(root, ec);
    }
};

}  // namespace

int keyPackage(const std::string &keyPath, const std::string &version, bool quiet,
               const std::optional<PackagedFeed> &feed) {
    // The size limit keeps a wrong path, such as a large image, from being read whole.
    auto read = isp::readInputFile(keyPath, isp::keys::kMaxKeyFile);
    if (auto *why = std::get_if<std::string>(&read)) return refuse(*why);
    auto key = isp::keys::parsePublicKey(std::get<std::vector<std::uint8_t>>(read));
    if (auto *why = std::get_if<std::string>(&key)) return refuse(keyPath + ": " + *why);
    const fs::path file = fs::path(keyPath).filename();
    // Only the last suffix counts: "acme.v2.pub" is accepted and gives the name "acme.v2".
    if (file.extension() != ".pub") return refuse(keyPath + ": a public key is named NAME.pub");
    const std::string name = file.stem().string();
    if (!packageNameOk(name))
        return refuse(keyPath + ": \"" + name +
                      "\" cannot name a Debian package (lower-case letters, digits, '+', '-' and '.'; rename the key)");
    const std::string id = isp::keys::keyIdText(isp::ed25519::keyId(std::get<isp::mtp::PublicKey>(key)));
    const std::string package = "corvane-keys-" + name;
    const std::string debName = package + "_" + version + "_all.deb";
    // Debian's archive takes a package's file name of up to 80 characters
    // with its architecture's place counted as the longest one's (14), not
    // "all"'s 3: 69 here.
    constexpr std::size_t kLongestDebName = 80 - 11;
    // For acme.pub and version 1.0 the name is corvane-keys-acme_1.0_all.deb, 29 characters. With
    // that version a key's name may have up to 44, since the fixed parts and the version take 25
    // of the 69.
    if (debName.size() > kLongestDebName)
        return refuse(keyPath + ": " + debName + " would be " + std::to_string(debName.size()) +
                      " characters, more than the " + std::to_string(kLongestDebName) +
                      " Debian's archive takes for this package's file name: give the key a shorter name");

    if (feed && !feed->url.starts_with("https://") && !feed->url.starts_with("file://"))
        return refuse("--feed " + feed->url + ": not an https:// or file:// URL");
    // The URL is written as one line of the feed's .conf file below, where a line end in it would
    // begin another line.
    if (feed && feed->url.find_first_of(" \t\r\n") != std::string::npos)
        return refuse("--feed " + feed->url + ": a URL has no spaces or line ends");

    // Declared before the folder is made, so that each return from here on, the successful one
    // included, removes it.
    Staging staging;
    // mkdtemp() replaces the X's in place, so the string must be writable and holds the real path
    // afterwards.
    std::string pattern = (fs::temp_directory_path() / "corvane-key-package-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) return refuse("cannot make a staging folder: " + std::string(std::strerror(errno)));
    staging.root = pattern;
    std::string rootText;
    // The trial installation goes into root-check, beside the package's tree and not in it, so
    // nothing of it gets packaged. The bytes that are packaged are read from the given root file.
    if (feed) {
        // The root a client would install from it, or why not.
        if (auto why = isp::feed::installFirstRoot((staging.root / "root-check").string(), feed->rootPath))
            return refuse("--feed-root " + *why);
        auto rootBytes = isp::readInputFile(feed->rootPath, isp::feed::kMaxRoot);
        if (auto *why = std::get_if<std::string>(&rootBytes)) return refuse(*why);
        const auto &bytes = std::get<std::vector<std::uint8_t>>(rootBytes);
        rootText.assign(bytes.begin(), bytes.end());
    }
    // Only this subfolder is handed to dpkg-deb: what lies under it is installed at the same path
    // below /, except DEBIAN, which holds the package's own data.
    const fs::path root = staging.root / "root";
    const fs::path doc = root / "usr/share/doc" / package;
    // Written out anew from the parsed key, so the installed file is not a byte copy of the one
    // given.
    const std::string keyText = isp::keys::publicKeyText(std::get<isp::mtp::PublicKey>(key));
    // The maintainer, as Debian's own tools take it.
    const char *who = std::getenv("DEBFULLNAME");
    const char *mail = std::getenv("DEBEMAIL");
    if (!mail || !*mail || !std::strchr(mail, '@'))
        return refuse(
            "the package needs a maintainer: set DEBEMAIL to the vendor's address (and DEBFULLNAME to "
            "its name), as for any Debian package");
    // Without a name, the mail address stands in for it, so that the field keeps its "name
    // <address>" form.
    const std::string maintainer = std::string(who && *who ? who : mail) + " <" + mail + ">";
    char date[64];
    const std::time_t now = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&now, &utc);
    // The zone is written as a fixed +0000, which is right only because the time was broken down
    // as UTC.
    std::strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S +0000", &utc);
    // The key file's name stands on a line of its own, which may be as long
    // as the name is: Debian's line limit passes over a line of one word.
    const std::string changelog = package + " (" + version + ") unstable; urgency=medium\n\n  * The key " + id +
                                  ", packaged by corvane-mtp key-package from\n    " + file.string() + "\n\n -- " +
                                  maintainer + "  " + date + "\n";
    const std::string copyright =
        "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
        "Upstream-Name: " +
        package +
        "\n\n"
        "Files: *\nCopyright: the owner of the key " +
        id +
        "\nLicense: public-domain\n"
        " A public key is a fact, not a work: use it freely.\n";
    // Each further line of the description begins with a space; without it, dpkg would take the
    // line for a new field. The feed's sentences are therefore added last, in the same form.
    const std::string control = "Package: " + package + "\nVersion: " + version +
                                "\nArchitecture: all\nMaintainer: " + maintainer +
                                "\nSection: misc\nPriority: optional\nEnhances: corvane\nInstalled-Size: 1\n"
                                "Description: trusted firmware signing key " +
                                id +
                                " for corvane\n"
                                " Installs the Ed25519 public key " +
                                id +
                                " into /usr/share/corvane/keys/,\n"
                                " where corvane, corvane-cli and corvane-mtp read their trusted keys: once it\n"
                                " is installed, only firmware files signed by a trusted key are flashed.\n" +
                                (feed ? " It also names the vendor's release feed in /usr/share/corvane/feeds/,\n"
                                        " which corvane-cli update and the station follow where none is given.\n"
                                      : "");
    // The key keeps its file name, and control goes into DEBIAN, where dpkg-deb looks for it.
    for (const auto &[path, text, mode] :
         std::vector<std::tuple<fs::path, std::string, mode_t>>{{root / "usr/share/corvane/keys" / file, keyText, 0644},
                                                                {doc / "copyright", copyright, 0644},
                                                                {doc / "changelog", changelog, 0644},
                                                                {root / "DEBIAN/control", control, 0644}}) {
        if (auto why = put(path, text, mode)) return refuse(*why);
    }
    const fs::path feeds = root / "usr/share/corvane/feeds";
    if (feed) {
        // The .conf names its root by the bare file name it is installed under: for acme.pub that
        // is "root=acme.root.json", beside acme.conf.
        const std::string conf =
            "# The release feed of the vendor of the key " + id + ", installed by " + package +
            ".\n# /etc/corvane/feed.conf, where there is one, is followed instead.\nurl=" + feed->url +
            "\nroot=" + name + ".root.json\n";
        for (const auto &[path, text] :
             {std::pair{feeds / (name + ".conf"), conf}, std::pair{feeds / (name + ".root.json"), rootText}})
            if (auto why = put(path, text, 0644)) return refuse(*why);
        ::chmod(feeds.c_str(), 0755);
    }
    // Folders as a package installs them.
    for (const fs::path &dir : {root / "usr", root / "usr/share", root / "usr/share/corvane",
                                root / "usr/share/corvane/keys", root / "usr/share/doc", doc, root / "DEBIAN"})
        ::chmod(dir.c_str(), 0755);
    // gzip replaces changelog with changelog.gz, so it has to run after the file is written and
    // before the tree is packed. The n leaves out the file's name and time, so that these do not
    // change the compressed bytes.
    if (auto why = run({"gzip", "-9n", (doc / "changelog").string()})) return refuse(*why);
    // In the folder where the package will stand, and so on one file system with it, as rename()
    // needs.
    const fs::path temp = fs::current_path() / ("." + debName + ".part");
    std::error_code ec;
    // Clears what an interrupted build may have left. That there is usually nothing to remove is
    // no error, so ec is not looked at.
    fs::remove(temp, ec);
    // --root-owner-group records root as the owner of the packed files, so the command need not
    // run as root.
    if (auto why = run({"dpkg-deb", "--root-owner-group", "-Zxz", "--build", root.string(), temp.string()}))
        return refuse(*why);
    // Puts the finished package in place in one step; an older one of the same name is replaced.
    if (::rename(temp.c_str(), debName.c_str()) != 0) {
        fs::remove(temp, ec);
        return refuse(debName + ": cannot put it in place: " + std::strerror(errno));
    }
    if (!quiet)
        std::printf("%s: installs the key %s as /usr/share/corvane/keys/%s\n", debName.c_str(), id.c_str(),
                    file.c_str());
    if (!quiet && feed)
        std::printf("%s: and the feed %s as /usr/share/corvane/feeds/%s.conf\n", debName.c_str(), feed->url.c_str(),
                    name.c_str());
    return 0;
}

}  // namespace tools
