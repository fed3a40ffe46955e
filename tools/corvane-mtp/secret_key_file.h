#pragma once
// Reading a key file named on corvane-mtp's command line: a secret key
// (NAME.key), opened with the passphrase of --passphrase-file or the
// terminal when it is sealed, or only the public key of any key file.
#include <optional>
#include <string>
#include <variant>

#include "trust/ed25519.h"

namespace tools {

std::variant<isp::ed25519::SecretKey, std::string> readSecretKey(const std::string &path,
                                                                 const std::optional<std::string> &passphraseFile);

// The public key of a public, secret or sealed key file (no passphrase asked).
std::variant<isp::mtp::PublicKey, std::string> readPublicKey(const std::string &path);

}  // namespace tools
