#pragma once
// What a record says of the firmware file, from the very bytes that were
// checked: two SHA-256s, each named for what it hashes (the whole file, as
// sha256sum says; the image it holds, as corvane-mtp info and the device's
// verify say), the version it names and the ids of the keys whose
// signatures hold in it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "records/error.h"

namespace records {

struct FileFacts {
    std::string name;                        // as the user named it
    std::string fileSha256;              // of the whole file, lower-case hex
    std::optional<std::string> imageSha256;  // of the image in it; none when it holds no image
    std::optional<std::string> version;      // none in a format 1 file
    std::string signers;                     // key ids, hex, comma-separated, in file order
};

FileFacts factsOf(const std::string &name, std::span<const std::uint8_t> bytes);

// Reads the file (a regular file of at most a firmware file's size) and
// takes its facts; an error names the file.
std::variant<FileFacts, Error> factsOfFile(const std::string &path);

}  // namespace records
