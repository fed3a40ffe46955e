#pragma once
// Creating a file that must not exist yet (a secret key): made with
// O_EXCL, so that an existing file, or a link planted in its place, is
// refused and never truncated; written whole and synced, or removed again.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <sys/types.h>

namespace tools {

// nullopt on success, else why, naming the file.
std::optional<std::string> writeNewFile(const std::string &path, std::span<const std::uint8_t> bytes, mode_t mode);

}  // namespace tools
