#pragma once
// Fetching a feed's files, the one way the client reaches a feed: by the
// URL's scheme, https:// through libcurl (the system's CA store unless
// told another, peer and host always verified) or file:// from a folder
// (an offline mirror). Every fetch has a bound on its size and time: a file
// longer than the bound is refused once the bound is passed, never read to
// its end.
#include <cstddef>
#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace isp::feed {

struct FetchOptions {
    std::string caFile;         // a CA bundle to trust instead of the system's (a test's own CA)
    long timeoutSeconds = 120;  // the whole transfer
    long connectSeconds = 15;
    long lowSpeedBytes = 512;   // a transfer slower than this, per second,
    long lowSpeedSeconds = 20;  // for this long, is given up
};

struct FetchError {
    enum Kind { NotFound, TooLong, Failed } kind = Failed;
    std::string reason;  // names the URL
};

using FetchResult = std::variant<std::vector<std::uint8_t>, FetchError>;

// At most bound bytes of url.
FetchResult fetch(const std::string &url, std::size_t bound, const FetchOptions &options);

// The two links, each in its own file.
FetchResult fetchHttps(const std::string &url, std::size_t bound, const FetchOptions &options);
FetchResult fetchFile(const std::string &path, std::size_t bound);

}  // namespace isp::feed
