#pragma once
// Key files: one line of text each, a fixed word, one space, the key in
// lower- or upper-case hex, and an optional newline (CRLF, trailing blanks
// and blank lines after it are read past):
//   corvane-ed25519-public 64-HEX-DIGITS      NAME.pub, the public key
//   corvane-ed25519-secret 64-HEX-DIGITS      NAME.key, the secret key's seed
// docs/firmware-format.md says how they are made and where they go.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <variant>

#include "trust/ed25519.h"

namespace isp::keys {

// No key file is longer than this; a reader reads at most this much.
constexpr std::size_t kMaxKeyFile = 256;

std::string publicKeyText(const mtp::PublicKey &key);
std::string secretKeyText(const ed25519::SecretKey &key);

// The key, or why the text is not one ("not a corvane public key: ...").
std::variant<mtp::PublicKey, std::string> parsePublicKey(std::span<const std::uint8_t> text);
std::variant<ed25519::SecretKey, std::string> parseSecretKey(std::span<const std::uint8_t> text);

// The public key of a secret key file's text, or why it is none.
std::variant<mtp::PublicKey, std::string> publicHalfOfSecret(std::span<const std::uint8_t> text);

// A key id as people see it: 16 lower-case hex digits.
std::string keyIdText(const mtp::KeyId &id);

}  // namespace isp::keys
