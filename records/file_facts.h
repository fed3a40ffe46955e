#pragma once
// What a record says of the firmware file, as the library that loaded and
// checked it gives its facts (the tools hand them over; records/ reads no
// firmware file): two SHA-256s, each named for what it hashes (the whole
// file, as sha256sum says; the image it holds, as corvane-mtp info and the
// device's verify say), the version it names and the ids of the keys whose
// signatures hold in it and are trusted.
#include <cstdint>
#include <optional>
#include <string>

namespace records {

struct FileFacts {
    std::string name;                        // as the user named it
    std::string fileSha256;              // of the whole file, lower-case hex
    std::optional<std::string> imageSha256;  // of the image in it; none when it holds no image
    std::optional<std::string> version;      // none in a format 1 file
    std::string signers;                     // key ids, hex, comma-separated, in file order
    // A release feed's file: its target's name and the targets role's version.
    std::optional<std::string> feedTarget;
    std::optional<std::int64_t> feedTargetsVersion;
};

}  // namespace records
