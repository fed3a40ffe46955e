#pragma once
// What a record says of the firmware file, from the very bytes that were
// checked: its SHA-256, the version it names and the ids of the keys whose
// signatures hold in it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "records/error.h"

namespace records {

struct FileFacts {
    std::string name;                    // as the user named it
    std::string sha256;                  // of the whole file, lower-case hex
    std::optional<std::string> version;  // none in a format 1 file
    std::string signers;                 // key ids, hex, comma-separated, in file order
    std::string imageSha256;             // of the image it holds, lower-case hex; "" when it holds none
};

FileFacts factsOf(const std::string &name, std::span<const std::uint8_t> bytes);

// Reads the file (a regular file of at most a firmware file's size) and
// takes its facts; an error names the file.
std::variant<FileFacts, Error> factsOfFile(const std::string &path);

}  // namespace records
