/*
 * Turns key files into keys, telling sealed from plain by content, not by file name. One reader
 * needs the secret and so asks for a passphrase when the file is sealed; the other takes only the
 * public key and never asks.
 */
#include "tools/corvane-mtp/secret_key_file.h"

#include <sodium.h>

#include "protocol/input_file.h"
#include "tools/corvane-mtp/passphrase.h"
#include "trust/key_file.h"
#include "trust/sealed_key.h"

namespace tools {

std::variant<isp::ed25519::SecretKey, std::string> readSecretKey(const std::string &path,
                                                                 const std::optional<std::string> &passphraseFile) {
    auto read = isp::readInputFile(path, isp::keys::kMaxSealedKeyFile);
    if (auto *why = std::get_if<std::string>(&read)) return *why;
    auto &bytes = std::get<std::vector<std::uint8_t>>(read);
    if (!isp::keys::isSealed(bytes)) {
        auto key = isp::keys::parseSecretKey(bytes);
        // Wiped before the result is looked at, so the plain secret leaves this buffer whether or
        // not it parsed.
        sodium_memzero(bytes.data(), bytes.size());
        if (auto *why = std::get_if<std::string>(&key)) return path + ": " + *why;
        return key;
    }
    auto pass = tools::getPassphrase(passphraseFile, path, false);
    if (auto *why = std::get_if<std::string>(&pass))
        return path + ": is sealed under a passphrase: " + *why + " (give --passphrase-file FILE)";
    auto key = isp::keys::openSealedKey(bytes, std::get<tools::Passphrase>(pass).text);
    if (auto *failure = std::get_if<isp::keys::SealFailure>(&key)) return path + ": " + failure->why;
    // The failure type here is not this function's, so the key is taken out and wrapped again.
    return std::get<isp::ed25519::SecretKey>(key);
}

std::variant<isp::mtp::PublicKey, std::string> readPublicKey(const std::string &path) {
    auto read = isp::readInputFile(path, isp::keys::kMaxSealedKeyFile);
    if (auto *why = std::get_if<std::string>(&read)) return *why;
    auto &bytes = std::get<std::vector<std::uint8_t>>(read);
    std::variant<isp::mtp::PublicKey, std::string> key =
        isp::keys::isSealed(bytes) ? isp::keys::sealedPublicKey(bytes) : isp::keys::parsePublicKey(bytes);
    // A plain file that is no public key gets a second try as a secret key. If that fails too, key
    // still holds the first parser's reason, and that is the one reported.
    if (std::holds_alternative<std::string>(key) && !isp::keys::isSealed(bytes)) {
        auto half = isp::keys::publicHalfOfSecret(bytes);
        if (std::holds_alternative<isp::mtp::PublicKey>(half)) key = half;
    }
    // Done for every kind of file, since the bytes may have been a plain secret key.
    sodium_memzero(bytes.data(), bytes.size());
    if (auto *why = std::get_if<std::string>(&key)) return path + ": " + *why;
    return key;
}

}  // namespace tools
