/*
 * Adds one signature to an existing firmware file. The key is opened first, then the file is
 * resolved through any link, loaded, and checked for format, integrity, a repeated signer and room
 * for one more. The new file is put together in memory from the signed bytes, the old signatures
 * and the new one, then replaces the old in one step, so a refused file stays as it was.
 */
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "posix/atomic_file.h"
#include "protocol/mtp_file.h"
#include "tools/corvane-mtp/commands.h"
#include "tools/corvane-mtp/secret_key_file.h"
#include "trust/signature_check.h"
#include "trust/trust_store.h"

namespace tools::mtp {

namespace cmdline = program::cmdline;

int sign(const cmdline::Parsed &args, const Settings &settings) {
    if (args.operands.size() != 2) cmdline::usageError(kMtp, "sign takes one FILE.mtp");
    const std::string path = args.operands[1];
    auto keyPath = args.last("key");
    if (!keyPath) cmdline::usageError(kMtp, "sign needs --key NAME.key");
    auto key = readSecretKey(*keyPath, args.last("passphrase-file"));
    if (auto *why = std::get_if<std::string>(&key)) return refuse(*why);
    const auto &signer = std::get<isp::ed25519::SecretKey>(key);
    // Through a link, the file it names is signed and replaced in its own
    // folder; the link stays as it was.
    char *resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) return refuse(path + ": cannot find the file it names: " + std::strerror(errno));
    // Copied before the free, so the returns below have no buffer from realpath to release.
    const std::string target = resolved;
    std::free(resolved);
    auto result = isp::mtp::load(target.c_str());
    if (auto *why = std::get_if<std::string>(&result)) return refuse(*why);
    const auto &image = std::get<isp::mtp::Image>(result);
    if (image.formatVersion == isp::mtp::kFormatVersion)
        return refuse(path + ": is a format 1 file, which carries no signature: make it again with pack --version");
    // Signing a damaged file would vouch for it.
    const auto verdict = isp::mtp::checkTrust(image, isp::trust::Store{});
    // The store passed above is empty: the keys installed on this machine have no say in whether
    // the file may be signed.
    if (verdict.kind != isp::mtp::TrustVerdict::Kind::Accepted) return refuse(path + ": " + verdict.reason);
    for (const auto &sig : image.signatures)
        if (sig.publicKey == signer.publicKey())
            return refuse(path + ": already carries a signature by key " + keyIdOf(signer.publicKey()));
    // Reaching the limit is enough to refuse, because one more is about to be added.
    if (image.signatures.size() >= isp::mtp::kMaxSignatures)
        return refuse(path + ": already carries " + std::to_string(image.signatures.size()) +
                      " signatures, the most a file may");
    std::vector<std::uint8_t> file = image.signedBytes;
    for (const auto &sig : image.signatures) isp::mtp::appendSignature(file, sig);
    // The signature covers signedBytes only, not the signatures before it, so adding one does not
    // disturb the others.
    isp::mtp::appendSignature(file, isp::ed25519::signatureBlock(signer, image.signedBytes));
    if (auto why = isp::posix::writeAtomically(target, file)) return refuse(*why);
    if (!settings.quiet) {
        // image still describes the file as loaded, hence the + 1: a file that came with two
        // signatures is reported with three.
        std::printf("%s: signed by key %s (%zu signatures)", path.c_str(), keyIdOf(signer.publicKey()).c_str(),
                    image.signatures.size() + 1);
        struct stat st {};
        if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            std::printf(", the file it names: %s", target.c_str());
        std::printf("\n");
    }
    return kOk;
}

}  // namespace tools::mtp
