// A feed's refresh with nothing new, over HTTPS on loopback: what it costs
// once the client trusts the newest release (the next root's name, answered
// 404, and timestamp.json; the snapshot and targets it names are those
// trusted already, so they are not fetched).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <vector>

#include "feed/client.h"
#include "feed/mtp_header.h"
#include "../tests/feed/https_host.h"
#include "../tests/feed/test_feed.h"

int main() {
    const std::string served = feedtest::temporaryFolder("feed-bench");
    const std::string state = feedtest::temporaryFolder("feed-bench-state");
    int status = 0;
    {
        feedtest::TestFeed feed(served + "/feed");
        for (int i = 0; i < 20; ++i)
            feed.addFirmware("pad-1." + std::to_string(i) + ".0.mtp", 2, {1, static_cast<std::uint16_t>(i), 0});
        feed.release();
        feedtest::HttpsHost host(served);
        isp::feed::FetchOptions options;
        options.caFile = host.caFile();
        isp::feed::installFirstRoot(state, feed.metadata("1.root.json"));
        isp::feed::Client client(isp::feed::feedAt(host.url() + "/feed"), state, isp::feed::parseHeader, options);
        if (!host.running() || client.refresh()) {
            std::fprintf(stderr, "feed_bench: the first refresh failed\n");
            status = 1;
        } else {
            std::vector<double> ms;
            for (int i = 0; i < 21; ++i) {
                const auto start = std::chrono::steady_clock::now();
                if (client.refresh()) status = 1;
                ms.push_back(
                    std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
            }
            std::sort(ms.begin(), ms.end());
            std::printf(
                "feed refresh with nothing new over HTTPS on loopback: timestamp.json %ju bytes "
                "(snapshot %zu, targets %zu bytes not fetched), median %.1f ms of 21 (a new TLS connection each)\n",
                static_cast<std::uintmax_t>(std::filesystem::file_size(feed.metadata("timestamp.json"))),
                feed.lastSnapshot.size(), feed.lastTargets.size(), ms[ms.size() / 2]);
        }
    }
    std::filesystem::remove_all(served);
    std::filesystem::remove_all(state);
    return status;
}
