// A feed's files in the page: the browser's fetch() (feed_api.js), which
// the module waits on through Asyncify. The page reaches feeds on its own
// origin only; the bound is kept as the tools keep it: a file longer than
// its bound is given up once the bound is passed, never read to its end,
// and a fetch that takes longer than the options' time is given up too.
#include <emscripten.h>

#include <cstdlib>

#include "feed/fetch.h"

namespace {

// 0 with *bytes (malloc'd, *size long) and no *reason; else 1 (not found),
// 2 (longer than bound) or 3 (failed), with *reason (malloc'd).
EM_ASYNC_JS(int, pageFetch, (const char *url, double bound, double timeoutMs, unsigned char **bytes, int *size,
                             char **reason), {
    return await Module.corvaneFeedFetch(UTF8ToString(url), bound, timeoutMs, bytes, size, reason);
});

}  // namespace

namespace isp::feed {

FetchResult fetch(const std::string &url, std::size_t bound, const FetchOptions &options) {
    unsigned char *bytes = nullptr;
    int size = 0;
    char *reason = nullptr;
    const int kind = pageFetch(url.c_str(), static_cast<double>(bound), options.timeoutSeconds * 1000.0, &bytes,
                               &size, &reason);
    if (kind == 0) {
        std::vector<std::uint8_t> got(bytes, bytes + size);
        std::free(bytes);
        return got;
    }
    FetchError error{kind == 1 ? FetchError::NotFound : kind == 2 ? FetchError::TooLong : FetchError::Failed,
                     reason ? reason : url + ": cannot fetch"};
    std::free(reason);
    return error;
}

}  // namespace isp::feed
