#include "tools/corvane-cli/station_feed.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "feed/offer.h"
#include "tools/corvane-cli/feed_commands.h"
#include "tools/corvane-cli/recording.h"

namespace tools {

namespace {

std::string boardsText(const std::vector<isp::feed::Target> &targets) {
    std::string text;
    for (const auto &[board, ignored] : isp::feed::firmwareByBoard(targets))
        text += (text.empty() ? "" : ", ") + std::to_string(board);
    return text.empty() ? "none" : text;
}

}  // namespace

StationFeed::StationFeed(std::unique_ptr<isp::feed::Client> client, std::chrono::seconds bound)
    : client_(std::move(client)),
      session_(openSession()),
      bound_(bound),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    url_ = client_->place().metadataUrl;
    if (url_.size() > 9 && url_.ends_with("/metadata")) url_.resize(url_.size() - 9);
}

std::variant<std::unique_ptr<StationFeed>, std::string> StationFeed::open(const FeedChoice &choice,
                                                                          std::chrono::seconds bound,
                                                                          const std::optional<Release> &given) {
    auto made = feedClient(choice);
    if (auto *why = std::get_if<std::string>(&made)) return *why;
    std::unique_ptr<StationFeed> feed(
        new StationFeed(std::move(std::get<std::unique_ptr<isp::feed::Client>>(made)), bound));
    if (!feed->wake_) return std::string("feed: cannot make its wake-up descriptor");
    if (given) {
        feed->board_ = static_cast<std::uint16_t>(given->firmware.board);
        feed->newest_ = given->firmware;
        feed->newestName_ = given->facts.name;
    }
    if (auto why = feed->look()) {
        if (!given) return *why;
        std::unique_lock lock(feed->mutex_);
        feed->tell(lock, *why + "; flashing " + given->facts.name + " until it passes");
        feed->failing_ = true;
    }
    if (!given && !feed->found_) return feed->url_ + ": offers no firmware the station can flash";
    feed->last_ = std::chrono::steady_clock::now();
    feed->thread_ = std::thread([f = feed.get()] { f->follow(); });
    return feed;
}

StationFeed::~StationFeed() {
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    asked_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void StationFeed::due() {
    std::lock_guard lock(mutex_);
    if (busy_ || wanted_ || std::chrono::steady_clock::now() - last_ < bound_) return;
    wanted_ = true;
    asked_.notify_all();
}

std::shared_ptr<const Release> StationFeed::take() {
    std::lock_guard lock(mutex_);
    std::uint64_t drained;
    [[maybe_unused]] auto n = ::read(wake_.get(), &drained, sizeof drained);
    return std::exchange(found_, nullptr);
}

std::vector<std::string> StationFeed::news() {
    std::lock_guard lock(mutex_);
    std::uint64_t drained;
    [[maybe_unused]] auto n = ::read(wake_.get(), &drained, sizeof drained);
    std::vector<std::string> said = std::move(news_);
    news_.clear();
    if (found_) {  // still to be taken: readable again
        const std::uint64_t one = 1;
        [[maybe_unused]] auto w = ::write(wake_.get(), &one, sizeof one);
    }
    return said;
}

void StationFeed::tell(std::unique_lock<std::mutex> &, std::string sentence) {
    news_.push_back(std::move(sentence));
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
}

void StationFeed::follow() {
    std::unique_lock lock(mutex_);
    for (;;) {
        asked_.wait(lock, [this] { return wanted_ || stop_; });
        if (stop_) return;
        wanted_ = false;
        busy_ = true;
        lock.unlock();
        const auto why = look();
        lock.lock();
        busy_ = false;
        last_ = std::chrono::steady_clock::now();
        if (why && !failing_) tell(lock, *why + "; keeping " + newestName_ + " (the last trusted release)");
        else if (!why && failing_) tell(lock, url_ + ": the feed passes every check again");
        failing_ = why.has_value();
    }
}

std::optional<std::string> StationFeed::look() {
    if (auto why = refreshFeed(*client_)) return why;
    const auto &targets = client_->targets();
    if (!board_) {
        const auto boards = isp::feed::firmwareByBoard(targets);
        if (boards.size() != 1)
            return url_ + ": the feed offers firmware for boards " + boardsText(targets) +
                   ": name the FILE.mtp of this station's board beside --feed";
        board_ = boards[0].first;
        newest_.says = 1;
        newest_.board = *board_;
    }
    const auto offer = offerTo(*client_, newest_, std::nullopt, false);
    if (std::holds_alternative<isp::feed::UpToDate>(offer)) return std::nullopt;
    if (auto *why = std::get_if<std::string>(&offer)) return url_ + ": board " + std::to_string(*board_) + ": " + *why;
    const auto &target = std::get<isp::feed::Target>(offer);
    auto bytes = client_->fetchTarget(target);
    if (auto *refused = std::get_if<isp::feed::Refusal>(&bytes)) return url_ + ": " + refused->text();
    auto taken = RunImage::take(session_.get(), std::get<std::vector<std::uint8_t>>(bytes), target.name);
    if (auto *o = std::get_if<Outcome>(&taken)) return url_ + ": " + target.name + ": " + o->error;
    auto image = std::make_shared<const RunImage>(std::move(std::get<RunImage>(taken)));
    auto release = std::make_shared<Release>();
    release->owned = image;
    release->image = image->fd();
    release->imageSha256 = image->sha256();
    release->firmware = image->firmware();
    release->facts = factsOf(target.name, image->facts());
    release->facts.feedTarget = target.name;
    release->facts.feedTargetsVersion = static_cast<std::int64_t>(client_->targetsVersion());
    std::lock_guard lock(mutex_);
    newest_ = release->firmware;
    newestName_ = target.name;
    found_ = std::move(release);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    return std::nullopt;
}

}  // namespace tools
