#pragma once
// Replacing a file so that it is never seen half written: the new contents
// go to a temporary file in the same folder, are synced, and only then take
// the name. On any failure the earlier file is left as it was and the
// temporary file is removed.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace isp::posix {

// nullopt on success, else why, naming the file.
std::optional<std::string> writeAtomically(const std::string &path, std::span<const std::uint8_t> bytes);

}  // namespace isp::posix
