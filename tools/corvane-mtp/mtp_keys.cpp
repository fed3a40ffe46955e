/*
 * Prints the trusted keys of this machine, or what a single key file holds, as text or as one JSON
 * document. listKeys takes its whole report from one read of the trust store and returns 1 if that
 * read had failures. showKeyFile tells a public key from a secret one by trying to parse it, can
 * write the public half to a new file, and sends each result through one of two lambdas that know
 * the output form asked for.
 */
#include "tools/corvane-mtp/mtp_keys.h"

#include <cstdio>
#include <sodium.h>
#include <variant>
#include <vector>

#include "program/json.h"
#include "trust/ed25519.h"
#include "protocol/input_file.h"
#include "trust/key_file.h"
#include "trust/sealed_key.h"
#include "trust/trust_store.h"
#include "tools/corvane-mtp/new_file.h"

namespace tools {
namespace {

namespace json = program::json;

std::string idOf(const isp::mtp::PublicKey &key) { return isp::keys::keyIdText(isp::ed25519::keyId(key)); }

int refuse(const std::string &why) {
    std::fprintf(stderr, "corvane-mtp: %s\n", why.c_str());
    return 1;
}

}  // namespace

int listKeys(bool asJson, bool quiet) {
    const auto store = isp::trust::read();
    // One failure is enough to make the status 1, even when keys were read; the listing is still
    // printed.
    const bool ok = store.failures.empty();
    if (asJson) {
        json::Array keys, revocations, notes, failures, folders;
        for (const auto &k : store.keys) {
            // The revocation is looked up by key id and may be null; revoked_by is then an empty
            // JSON value, so the field is present for each key.
            const auto *by = store.revocation(isp::ed25519::keyId(k.key));
            keys.push_back(json::Object()
                               .add("id", idOf(k.key))
                               .addText("file", k.from)
                               .add("revoked", k.revoked)
                               .add("revoked_by", by ? json::Value(by->from) : json::Value()));
        }
        for (const auto &r : store.revocations)
            revocations.push_back(json::Object().add("id", isp::keys::keyIdText(r.id)).addText("list", r.from));
        for (const auto &n : store.notes) notes.push_back(n);
        for (const auto &f : store.failures) failures.push_back(f);
        for (const auto &f : store.folders) folders.push_back(f);
        std::printf("%s\n", json::Object()
                                .add("ok", ok)
                                .add("folders", std::move(folders))
                                .add("keys", std::move(keys))
                                .add("trusted_keys", static_cast<std::int64_t>(store.liveKeys()))
                                .add("revocations", std::move(revocations))
                                .add("passed_over", std::move(notes))
                                .add("failures", std::move(failures))
                                .str()
                                .c_str());
        // In this form the failures are inside the document, so nothing goes to stderr.
        return ok ? 0 : 1;
    }
    if (!quiet) {
        std::printf("folders read:");
        for (const auto &f : store.folders) std::printf(" %s", f.c_str());
        std::printf("%s\n", store.folders.empty() ? " none (CORVANE_TRUSTED_KEYS is empty)" : "");
        for (const auto &k : store.keys) {
            std::printf("key %s  %s", idOf(k.key).c_str(), k.from.c_str());
            if (const auto *by = store.revocation(isp::ed25519::keyId(k.key)))
                std::printf("  REVOKED by %s", by->from.c_str());
            std::printf("\n");
        }
        for (const auto &n : store.notes) std::printf("%s\n", n.c_str());
        std::printf("trusted keys: %zu", store.liveKeys());
        // With five keys of which four are live, this adds "(and 1 revoked)".
        if (store.liveKeys() != store.keys.size())
            std::printf(" (and %zu revoked)", store.keys.size() - store.liveKeys());
        std::printf("\n");
    }
    // Outside the quiet block, so --quiet does not hide a failure.
    for (const auto &f : store.failures)
        std::fprintf(stderr, "corvane-mtp: %s: every file is refused as untrusted until it is mended\n", f.c_str());
    return ok ? 0 : 1;
}

// Nothing is reported as done until it is: the public file is written before shown() runs, so
// public_written appears only for a file that exists.
int showKeyFile(const std::string &path, const std::optional<std::string> &publicOut, KeyFileShow show, bool quiet) {
    // With --json a failure is a document on stdout with ok false, so a reader finds JSON there
    // either way; the other forms put the reason on stderr. All return 1.
    const auto fail = [&](const std::string &why) {
        if (show != KeyFileShow::kJson) return refuse(why);
        std::printf("%s\n", json::Object().add("ok", false).addText("file", path).addText("error", why).str().c_str());
        return 1;
    };
    const auto shown = [&](const char *kind, const isp::mtp::PublicKey &key) {
        if (show == KeyFileShow::kJson) {
            auto doc = json::Object().add("ok", true).addText("file", path).add("kind", kind).add("id", idOf(key));
            if (publicOut) doc.addText("public_written", *publicOut);
            std::printf("%s\n", doc.str().c_str());
        } else if (show == KeyFileShow::kId) {
            // Printed even with --quiet, as the id is the very answer asked for.
            std::printf("%s\n", idOf(key).c_str());
        } else if (!quiet) {
            std::printf("%s: %s key, id %s\n", path.c_str(), kind, idOf(key).c_str());
            if (publicOut) std::printf("%s: its public key, written\n", publicOut->c_str());
        }
        return 0;
    };
    // The limit is the size of the largest key file, a sealed one, so a big file given by mistake
    // is refused.
    auto read = isp::readInputFile(path, isp::keys::kMaxSealedKeyFile);
    if (auto *why = std::get_if<std::string>(&read)) return fail(*why);
    auto &bytes = std::get<std::vector<std::uint8_t>>(read);
    // Public is tried first; what does not parse as one is then tried as a secret key, whose error
    // is the one reported if both fail.
    auto pub = isp::keys::parsePublicKey(bytes);
    if (auto *key = std::get_if<isp::mtp::PublicKey>(&pub)) {
        if (publicOut) return fail(path + ": is a public key already; -o writes the public half of a secret key");
        return shown("public", *key);
    }
    // Takes only the file's bytes, so no passphrase is asked for, even for a sealed key.
    auto secret = isp::keys::publicHalfOfSecret(bytes);
    // Wiped before the result is tested, so a file that fails to parse is cleared too. Nothing
    // below may read bytes.
    sodium_memzero(bytes.data(), bytes.size());
    if (auto *why = std::get_if<std::string>(&secret))
        return fail(path + ": neither a corvane public key nor a secret key: " + *why);
    const auto &key = std::get<isp::mtp::PublicKey>(secret);
    if (publicOut) {
        const std::string text = isp::keys::publicKeyText(key);
        // Mode 0644, since a public key is meant to be read by others.
        if (auto why = writeNewFile(*publicOut,
                                    std::span(reinterpret_cast<const std::uint8_t *>(text.data()), text.size()), 0644))
            return fail(*why);
    }
    return shown("secret", key);
}

}  // namespace tools
