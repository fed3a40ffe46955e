// A feed's file from a folder: a regular file, refused when longer than
// its bound before a byte of it is read.
#include <cerrno>
#include <cstring>
#include <sys/stat.h>

#include "feed/fetch.h"
#include "protocol/input_file.h"

namespace isp::feed {

FetchResult fetchFile(const std::string &path, std::size_t bound) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0)
        return FetchError{errno == ENOENT ? FetchError::NotFound : FetchError::Failed,
                          path + ": cannot open: " + std::strerror(errno)};
    if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > bound)
        return FetchError{FetchError::TooLong,
                          path + ": longer than the " + std::to_string(bound) + " bytes it may have"};
    auto read = readInputFile(path, bound);
    if (auto *why = std::get_if<std::string>(&read)) return FetchError{FetchError::Failed, *why};
    return std::move(std::get<std::vector<std::uint8_t>>(read));
}

}  // namespace isp::feed
