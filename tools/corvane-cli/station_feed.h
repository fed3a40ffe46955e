#pragma once
// The station's release feed (flash --each --feed URL): refreshed in a
// thread of its own, never on the flash loop. The station says when a
// controller is about to be taken (due()); a refresh starts then if the
// last one is older than the bound, and the controller goes on with the
// release known at that moment. A newer firmware for the station's board
// that passed every check (the feed's metadata; its target's length,
// hashes and header; the library's own load: signatures, board, version)
// is sealed and handed over (take()). A feed that cannot be reached or
// fails a check keeps the last trusted release, said once, and once more
// when it is back. Each board the feed offers is followed: every
// controller gets the newest release for its board (Releases), the run's
// file, where one is given, being the first for its own.
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "feed/client.h"
#include "posix/io.h"
#include "records/file_facts.h"
#include "tools/corvane-cli/feed_source.h"
#include "tools/run/run_image.h"
#include "tools/run/owned_session.h"

namespace tools {

// The firmware a station flashes: the run's file (held by the caller) or a
// feed's target, sealed here.
struct Release {
    std::shared_ptr<const RunImage> owned;  // a feed's; none for the run's file
    int image = -1;                         // the sealed image's descriptor
    std::string imageSha256;
    isp_firmware_info firmware{};
    records::FileFacts facts;  // with the feed's target and targets version for a feed's
};

// The releases a station holds, one for each board, the first the run
// began with: a controller gets the one for its board (imageFor()).
struct Releases {
    std::vector<std::shared_ptr<const Release>> each;

    // The images for a flash, each with its board.
    BoardImages images() const;
    // The one a controller that holds held is flashed with; the first
    // when its board is unknown or none is for it.
    const Release &forBoard(const std::optional<isp_firmware_info> &held) const;
    // With release in place of the one for its board.
    std::shared_ptr<const Releases> with(std::shared_ptr<const Release> release) const;
};

class StationFeed {
public:
    // Refreshes the feed once, before any controller. given: the run's
    // file, when one was named; without one the feed's release is the
    // first, and a feed that cannot give one is why the station cannot start.
    static std::variant<std::unique_ptr<StationFeed>, std::string> open(const FeedChoice &choice,
                                                                        std::chrono::seconds bound,
                                                                        const std::optional<Release> &given);
    ~StationFeed();
    StationFeed(const StationFeed &) = delete;
    StationFeed &operator=(const StationFeed &) = delete;

    // Readable while take() or news() has something.
    int fd() const { return wake_.get(); }
    // A controller is about to be taken: a refresh starts when the last one
    // ended longer than the bound ago and none runs. Never waits.
    void due();
    // The newer releases the last refreshes found, one a board, once each;
    // none when none.
    std::vector<std::shared_ptr<const Release>> take();
    // What to say of the feed (unreachable, back again), in order, once each.
    std::vector<std::string> news();

    const std::string &url() const { return url_; }

private:
    StationFeed(std::unique_ptr<isp::feed::Client> client, std::chrono::seconds bound);
    // A refresh and, where it offers a newer release, its file fetched and
    // sealed; the sentence saying why not, else nullopt. Runs in the thread
    // (and once in open(), before it starts).
    std::optional<std::string> look();
    // The same for one board.
    std::optional<std::string> lookAt(std::uint32_t board);
    // The names of the newest releases known.
    std::string newestNames();
    void follow();
    void tell(std::unique_lock<std::mutex> &, std::string sentence);

    std::unique_ptr<isp::feed::Client> client_;
    OwnedSession session_;  // the library's load of each release
    std::string url_;
    std::chrono::seconds bound_;
    // Of each board followed, what the newest release known says it is, and its name.
    std::map<std::uint32_t, std::pair<isp_firmware_info, std::string>> newest_;
    bool failing_ = false;  // said to be unreachable or refused, not said back yet

    isp::posix::UniqueFd wake_;  // an eventfd
    std::mutex mutex_;
    std::condition_variable asked_;
    bool wanted_ = false, busy_ = false, stop_ = false;
    std::chrono::steady_clock::time_point last_;
    std::map<std::uint32_t, std::shared_ptr<const Release>> found_;
    std::vector<std::string> news_;
    std::thread thread_;
};

}  // namespace tools
