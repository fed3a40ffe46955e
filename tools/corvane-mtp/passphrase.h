#pragma once
// Where corvane-mtp gets a passphrase for a secret key: from the file
// --passphrase-file names (its first line), else asked on the terminal
// (/dev/tty, not echoed), twice when a new key is sealed. With neither, it
// refuses, naming the option.
#include <optional>
#include <string>
#include <variant>

namespace tools {

struct Passphrase {
    std::string text;
    Passphrase() = default;
    Passphrase(Passphrase &&) = default;
    Passphrase &operator=(Passphrase &&) = default;
    ~Passphrase();
};

// The passphrase, or why there is none. `what` names the key for the
// prompt; `twice` asks again to confirm (a new key).
std::variant<Passphrase, std::string> getPassphrase(const std::optional<std::string> &file, const std::string &what,
                                                    bool twice);

// There is a terminal to ask on.
bool haveTerminal();

}  // namespace tools
