#pragma once
// Reading a file named by the user: only a regular file is read, so a FIFO,
// a device, a directory or a socket is refused at once instead of blocking
// or streaming without end. Every reason names the file.
#include <cstddef>
#include <cstdint>
#include <sys/types.h>
#include <string>
#include <variant>
#include <vector>

namespace isp {

// What a file of this mode is, for a refusal: "a FIFO", "a directory"...
const char *fileKind(mode_t mode);

// The whole file when it is a regular file of at most maxBytes bytes, or
// why not ("PATH: is a FIFO, not a regular file").
std::variant<std::vector<std::uint8_t>, std::string> readInputFile(const std::string &path, std::size_t maxBytes);
// The same from a descriptor the caller holds, named name in a reason: the
// whole file from its start (the descriptor's offset stays as it was), only
// a regular file (a memfd is one).
std::variant<std::vector<std::uint8_t>, std::string> readInputFd(int fd, const std::string &name, std::size_t maxBytes);

}  // namespace isp
