/*
 * Builds the JSON that the parsers in feed/metadata.cpp read back. A role's body is made first,
 * signDocument() wraps it with signatures, and documentText() gives the text to store. A file's
 * metaFile() entry goes into the body of the role above it, so texts are made from targets up to
 * timestamp.
 */
#include "feed/publish.h"

#include "protocol/bytes.h"
#include "protocol/sha256.h"

namespace isp::feed {
namespace {

Json common(const char *type, std::uint64_t version, std::time_t expires) {
    return Json{{"_type", type}, {"spec_version", kSpecVersion}, {"version", version}, {"expires", timeText(expires)}};
}

std::span<const std::uint8_t> bytesOf(const std::string &text) {
    return {reinterpret_cast<const std::uint8_t *>(text.data()), text.size()};
}

}  // namespace

// Signs the canonical bytes, not the text documentText() gives. The body may hold whole numbers
// only, since the canonical form is dereferenced unchecked.
Json signDocument(const Json &body, const std::vector<const ed25519::SecretKey *> &keys) {
    const std::string canonical = *canonicalJson(body);
    Json signatures = Json::array();
    for (const auto *key : keys)
        signatures.push_back({{"keyid", keyId(key->publicKey())}, {"sig", hex(key->sign(bytesOf(canonical)))}});
    return Json{{"signed", body}, {"signatures", signatures}};
}

// JSON, keys sorted: canonical JSON writes control characters as they are,
// which no JSON parser takes, so it is only what a signature covers.
std::string documentText(const Json &document) { return document.dump(); }

Json rootBody(std::uint64_t version, std::time_t expires, const std::map<std::string, RoleSpec> &roles) {
    Json body = common("root", version, expires);
    body["consistent_snapshot"] = true;
    Json keys = Json::object();
    Json roleList = Json::object();
    for (const auto &[name, spec] : roles) {
        Json ids = Json::array();
        for (const auto &key : spec.keys) {
            // A key that serves two roles is stored once under its id, while each role lists the
            // id for itself.
            keys[keyId(key)] = keyObject(key);
            ids.push_back(keyId(key));
        }
        roleList[name] = {{"keyids", ids}, {"threshold", spec.threshold}};
    }
    body["keys"] = keys;
    body["roles"] = roleList;
    return body;
}

// text must be exactly what is stored, byte for byte, because the length and hash describe it.
Json metaFile(std::uint64_t version, const std::string &text) {
    return Json{{"version", version}, {"length", text.size()}, {"hashes", {{"sha256", hex(sha256(bytesOf(text)))}}}};
}

Json timestampBody(std::uint64_t version, std::time_t expires, const Json &snapshotFile) {
    Json body = common("timestamp", version, expires);
    body["meta"] = {{"snapshot.json", snapshotFile}};
    return body;
}

Json snapshotBody(std::uint64_t version, std::time_t expires, const Json &targetsFile) {
    Json body = common("snapshot", version, expires);
    body["meta"] = {{"targets.json", targetsFile}};
    return body;
}

Json targetsBody(std::uint64_t version, std::time_t expires, const Json &targets) {
    Json body = common("targets", version, expires);
    // A null list is written as {}, since parseTargets() accepts nothing but an object there.
    body["targets"] = targets.is_null() ? Json::object() : targets;
    return body;
}

Json targetEntry(std::span<const std::uint8_t> file) {
    return Json{{"length", file.size()}, {"hashes", {{"sha256", hex(sha256(file))}}}};
}

// Puts board and version under "custom", where parseTargets() looks for them.
Json firmwareEntry(std::span<const std::uint8_t> file, std::uint16_t board, const FirmwareVersion &version) {
    Json entry = targetEntry(file);
    entry["custom"] = {{"board", board}, {"version", versionText(version)}};
    return entry;
}

}  // namespace isp::feed
