#pragma once
// Writing a feed's metadata: the signed part of each role, and a document
// signed by the keys given. What a publisher's commands put together
// (tools' corvane-mtp feed) and what the tests build their feeds from.
#include <cstdint>
#include <ctime>
#include <map>
#include <span>
#include <string>
#include <vector>

#include "feed/metadata.h"
#include "trust/ed25519.h"

namespace isp::feed {

// The keys and threshold of one role, as the root lists them.
struct RoleSpec {
    std::vector<PublicKey> keys;
    std::uint64_t threshold = 1;
};

// {"signed": body, "signatures": [...]}, one signature by each key, over
// body's canonical JSON.
Json signDocument(const Json &body, const std::vector<const ed25519::SecretKey *> &keys);
// The document as a feed serves it: compact JSON, its keys sorted.
std::string documentText(const Json &document);

// roles: "root", "timestamp", "snapshot", "targets".
Json rootBody(std::uint64_t version, std::time_t expires, const std::map<std::string, RoleSpec> &roles);
// What a role above says of a file: its version, length and SHA-256.
Json metaFile(std::uint64_t version, const std::string &text);
Json timestampBody(std::uint64_t version, std::time_t expires, const Json &snapshotFile);
Json snapshotBody(std::uint64_t version, std::time_t expires, const Json &targetsFile);
// targets: name -> targetEntry().
Json targetsBody(std::uint64_t version, std::time_t expires, const Json &targets);
// A target's length and SHA-256, and for firmware its board and version.
Json targetEntry(std::span<const std::uint8_t> file);
Json firmwareEntry(std::span<const std::uint8_t> file, std::uint16_t board, const FirmwareVersion &version);

}  // namespace isp::feed
