/*
 * Chooses the link by the URL's prefix, matched in lower case only; any other scheme gives a
 * Failed error without fetching.
 */
#include "feed/fetch.h"

namespace isp::feed {

FetchResult fetch(const std::string &url, std::size_t bound, const FetchOptions &options) {
    if (url.rfind("https://", 0) == 0) return fetchHttps(url, bound, options);
    if (url.rfind("file://", 0) == 0) return fetchFile(url.substr(7), bound);
    return FetchError{FetchError::Failed, url + ": cannot fetch: only https:// and file:// feeds are read"};
}

}  // namespace isp::feed
