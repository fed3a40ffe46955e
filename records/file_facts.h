#pragma once
// What a record says of the firmware file, as the library that loaded and
// checked it gives its facts (the tools hand them over; records/ reads no
// firmware file): its SHA-256, the version it names and the ids of the keys
// whose signatures hold in it and are trusted.
#include <optional>
#include <string>

namespace records {

struct FileFacts {
    std::string name;                    // as the user named it
    std::string sha256;                  // of the whole file, lower-case hex
    std::optional<std::string> version;  // none in a format 1 file
    std::string signers;                 // key ids, hex, comma-separated, in file order
};

}  // namespace records
