/*
 * Makes an Ed25519 key pair and writes it as two files, NAME.key and NAME.pub. The passphrase is
 * fetched and the secret sealed before the first write, so a refusal at those steps leaves no file
 * behind. The secret file goes first and is taken away again if the public one cannot be written.
 */
#include <sodium.h>
#include <span>
#include <string>
#include <unistd.h>

#include "tools/corvane-mtp/commands.h"
#include "tools/corvane-mtp/new_file.h"
#include "tools/corvane-mtp/passphrase.h"
#include "trust/sealed_key.h"

namespace tools::mtp {

namespace cmdline = program::cmdline;

int keygen(const cmdline::Parsed &args, const Settings &settings) {
    if (args.operands.size() != 2) cmdline::usageError(kMtp, "keygen takes one NAME");
    const std::string name = args.operands[1];
    if (name.empty()) cmdline::usageError(kMtp, "keygen: the NAME is empty");
    const std::string secretPath = name + ".key", publicPath = name + ".pub";
    const bool sealed = !args.has("no-passphrase");
    // Sealing needs a passphrase from a file or a terminal; with neither, the command stops before
    // it makes a key.
    if (sealed && !args.has("passphrase-file") && !tools::haveTerminal())
        return refuse(
            "keygen: no terminal to ask for a passphrase: give --passphrase-file FILE, or --no-passphrase "
            "for a key written unencrypted");
    const auto key = isp::ed25519::SecretKey::generate();
    std::string secret;
    if (sealed) {
        auto pass = tools::getPassphrase(args.last("passphrase-file"), secretPath, true);
        if (auto *why = std::get_if<std::string>(&pass)) return refuse("keygen: " + *why);
        secret = isp::keys::sealedKeyText(key, std::get<tools::Passphrase>(pass).text);
        // An empty text is how sealedKeyText reports failure; it must not reach the file.
        if (secret.empty()) return refuse("keygen: cannot seal the key: out of memory");
    } else {
        secret = isp::keys::secretKeyText(key);
    }
    const std::string pub = isp::keys::publicKeyText(key.publicKey());
    const auto bytesOf = [](const std::string &text) {
        return std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size());
    };
    auto why = tools::writeNewFile(secretPath, bytesOf(secret), 0600);
    // Wiped before the write's result is looked at, so the secret text is cleared on failure as
    // well as on success.
    sodium_memzero(secret.data(), secret.size());
    if (why) return refuse(*why);
    // Reached only once this run has written secretPath, so the unlink below takes away the key
    // made above.
    if (auto whyPub = tools::writeNewFile(publicPath, bytesOf(pub), 0644)) {
        // The pair is made whole or not at all: the secret key just made goes.
        ::unlink(secretPath.c_str());
        return refuse(*whyPub + " (" + secretPath + " removed again)");
    }
    if (!settings.quiet)
        std::printf("%s: secret key (keep it private)\n%s: public key, id %s\n", secretPath.c_str(), publicPath.c_str(),
                    keyIdOf(key.publicKey()).c_str());
    return kOk;
}

}  // namespace tools::mtp
