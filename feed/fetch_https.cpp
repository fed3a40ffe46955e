// A feed's file over HTTPS, through libcurl: https only, no redirects,
// peer and host verified, the transfer given up past its bound on size
// (counted as it arrives, whatever the server says its length is) and time.
#include <curl/curl.h>
#include <memory>
#include <mutex>

#include "feed/fetch.h"

namespace isp::feed {
namespace {

struct Sink {
    std::vector<std::uint8_t> bytes;
    std::size_t bound = 0;
    bool tooLong = false;
};

std::size_t take(char *data, std::size_t size, std::size_t count, void *user) {
    auto *sink = static_cast<Sink *>(user);
    const std::size_t n = size * count;
    if (sink->bytes.size() + n > sink->bound) {
        sink->tooLong = true;
        return 0;  // ends the transfer
    }
    sink->bytes.insert(sink->bytes.end(), data, data + n);
    return n;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

}  // namespace

FetchResult fetchHttps(const std::string &url, std::size_t bound, const FetchOptions &options) {
    static std::once_flag started;
    std::call_once(started, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
    Easy easy(curl_easy_init(), curl_easy_cleanup);
    if (!easy) return FetchError{FetchError::Failed, url + ": cannot fetch: libcurl did not start"};
    CURL *c = easy.get();
    Sink sink;
    sink.bound = bound;
    char error[CURL_ERROR_SIZE] = "";
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options.caFile.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, options.caFile.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_TIMEOUT, options.timeoutSeconds);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, options.connectSeconds);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, options.lowSpeedBytes);
    curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, options.lowSpeedSeconds);
    // A server that states a length past the bound is refused before its body.
    curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(bound));
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error);
    curl_easy_setopt(c, CURLOPT_USERAGENT, "corvane/" CORVANE_VERSION);
    const CURLcode done = curl_easy_perform(c);
    if (sink.tooLong || done == CURLE_FILESIZE_EXCEEDED)
        return FetchError{FetchError::TooLong,
                          url + ": longer than the " + std::to_string(bound) + " bytes it may have"};
    if (done != CURLE_OK)
        return FetchError{FetchError::Failed, url + ": cannot fetch: " + (error[0] ? error : curl_easy_strerror(done))};
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    // Static hosts answer a missing file with 404, and some (S3 without
    // listing) with 403.
    if (status == 404 || status == 403 || status == 410)
        return FetchError{FetchError::NotFound, url + ": not found (HTTP " + std::to_string(status) + ")"};
    if (status != 200) return FetchError{FetchError::Failed, url + ": cannot fetch: HTTP " + std::to_string(status)};
    return std::move(sink.bytes);
}

}  // namespace isp::feed
