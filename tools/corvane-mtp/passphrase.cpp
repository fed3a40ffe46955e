#include "tools/corvane-mtp/passphrase.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sodium.h>
#include <termios.h>
#include <unistd.h>
#include <vector>

#include "posix/io.h"
#include "protocol/input_file.h"

namespace tools {
namespace {

using isp::posix::UniqueFd;

constexpr std::size_t kMaxPassphrase = 1024;

UniqueFd openTerminal() { return UniqueFd(::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC)); }

// One line typed on the terminal, not echoed; nullopt, and why, when it
// cannot be read. A line longer than a passphrase may be is refused, and
// all the terminal holds unread is thrown away with it: its tail would
// otherwise reach the shell once the tool ends, echoed, run and kept in
// its history.
std::optional<std::string> askOnce(int tty, const std::string &prompt, std::string &why) {
    // Echo off before the prompt shows, and nothing typed ahead thrown away:
    // what is typed the moment the prompt appears is neither shown nor lost.
    termios saved{};
    const bool quiet = ::tcgetattr(tty, &saved) == 0;
    if (quiet) {
        termios silent = saved;
        silent.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        silent.c_lflag |= ECHONL;
        ::tcsetattr(tty, TCSANOW, &silent);
    }
    isp::posix::writeAll(tty, prompt.data(), prompt.size());
    std::string line;
    bool ended = false;
    for (char c; line.size() <= kMaxPassphrase;) {
        const ssize_t n = isp::posix::readSome(tty, &c, 1);
        if (n <= 0) break;
        if (c == '\n') {
            ended = true;
            break;
        }
        line += c;
    }
    const bool tooLong = !ended && line.size() > kMaxPassphrase;
    if (tooLong) ::tcflush(tty, TCIFLUSH);
    if (quiet) ::tcsetattr(tty, TCSANOW, &saved);
    if (!ended) {
        sodium_memzero(line.data(), line.size());
        why = tooLong ? "the line typed is longer than a passphrase may be (" + std::to_string(kMaxPassphrase) +
                            " bytes): refused, and the rest of the terminal's input thrown away"
                      : "no passphrase read from the terminal";
        return std::nullopt;
    }
    if (!line.empty() && line.back() == '\r') line.pop_back();
    return line;
}

}  // namespace

Passphrase::~Passphrase() { sodium_memzero(text.data(), text.size()); }

bool haveTerminal() { return static_cast<bool>(openTerminal()); }

std::variant<Passphrase, std::string> getPassphrase(const std::optional<std::string> &file, const std::string &what,
                                                    bool twice) {
    Passphrase pass;
    if (file) {
        auto read = isp::readInputFile(*file, kMaxPassphrase);
        if (auto *why = std::get_if<std::string>(&read)) return *why;
        auto &bytes = std::get<std::vector<std::uint8_t>>(read);
        std::size_t end = 0;
        while (end < bytes.size() && bytes[end] != '\n') ++end;
        pass.text.assign(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(end));
        sodium_memzero(bytes.data(), bytes.size());
        if (!pass.text.empty() && pass.text.back() == '\r') pass.text.pop_back();
        if (pass.text.empty()) return *file + ": its first line is empty: no passphrase";
        return pass;
    }
    UniqueFd tty = openTerminal();
    if (!tty) return std::string("no terminal to ask for the passphrase of ") + what;
    std::string why;
    auto first = askOnce(tty.get(), "Passphrase for " + what + ": ", why);
    if (!first) return why;
    pass.text = std::move(*first);
    if (pass.text.empty()) return "the passphrase is empty";
    if (twice) {
        auto again = askOnce(tty.get(), "The same passphrase again: ", why);
        if (!again) return why;
        const bool same = *again == pass.text;
        sodium_memzero(again->data(), again->size());
        if (!same) return "the two passphrases differ; nothing written";
    }
    return pass;
}

}  // namespace tools
