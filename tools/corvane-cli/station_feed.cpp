#include "tools/corvane-cli/station_feed.h"

#include <sys/eventfd.h>
#include <unistd.h>

#include "feed/offer.h"
#include "tools/corvane-cli/feed_commands.h"
#include "tools/corvane-cli/recording.h"

namespace tools {

BoardImages Releases::images() const {
    BoardImages images;
    for (const auto &r : each) images.push_back({static_cast<std::uint32_t>(r->firmware.board), r->image});
    return images;
}

const Release &Releases::forBoard(const std::optional<isp_firmware_info> &held) const {
    if (!held) return *each.at(0);
    return *each.at(imageFor(images(), held->board).value_or(0));
}

std::shared_ptr<const Releases> Releases::with(std::shared_ptr<const Release> release) const {
    auto next = std::make_shared<Releases>(*this);
    for (auto &r : next->each)
        if (r->firmware.board == release->firmware.board) {
            r = std::move(release);
            return next;
        }
    next->each.push_back(std::move(release));
    return next;
}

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
    if (given) feed->newest_[given->firmware.board] = {given->firmware, given->facts.name};
    if (auto why = feed->look()) {
        if (!given) return *why;
        std::unique_lock lock(feed->mutex_);
        feed->tell(lock, *why + "; flashing " + given->facts.name + " until it passes");
        feed->failing_ = true;
    }
    if (!given && feed->found_.empty()) return feed->url_ + ": offers no firmware the station can flash";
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

std::vector<std::shared_ptr<const Release>> StationFeed::take() {
    std::lock_guard lock(mutex_);
    std::uint64_t drained;
    [[maybe_unused]] auto n = ::read(wake_.get(), &drained, sizeof drained);
    std::vector<std::shared_ptr<const Release>> found;
    for (auto &[board, release] : found_) found.push_back(std::move(release));
    found_.clear();
    return found;
}

std::vector<std::string> StationFeed::news() {
    std::lock_guard lock(mutex_);
    std::uint64_t drained;
    [[maybe_unused]] auto n = ::read(wake_.get(), &drained, sizeof drained);
    std::vector<std::string> said = std::move(news_);
    news_.clear();
    if (!found_.empty()) {  // still to be taken: readable again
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
        if (why && !failing_) tell(lock, *why + "; keeping " + newestNames());
        else if (!why && failing_) tell(lock, url_ + ": the feed passes every check again");
        failing_ = why.has_value();
    }
}

std::string StationFeed::newestNames() {
    // "pad-1.4.0.mtp (the last trusted release) for board 2, other-9.0.0.mtp for board 5"
    std::string names;
    for (const auto &[board, newest] : newest_)
        names += (names.empty() ? "" : ", ") + newest.second + (names.empty() ? " (the last trusted release)" : "") +
                 " for board " + std::to_string(board);
    return names.empty() ? "no release" : names;
}

std::optional<std::string> StationFeed::look() {
    if (auto why = refreshFeed(*client_)) return why;
    const auto boards = isp::feed::firmwareByBoard(client_->targets());
    // Every board offered is looked at; the first that fails says why.
    std::optional<std::string> why;
    for (const auto &[board, ignored] : boards)
        if (auto failed = lookAt(board); failed && !why) why = std::move(failed);
    return why;
}

std::optional<std::string> StationFeed::lookAt(std::uint32_t board) {
    isp_firmware_info held{};
    held.says = 1;
    held.board = board;
    if (auto known = newest_.find(board); known != newest_.end()) held = known->second.first;
    const auto offer = offerTo(*client_, held, std::nullopt, false);
    if (std::holds_alternative<isp::feed::UpToDate>(offer)) return std::nullopt;
    if (auto *why = std::get_if<std::string>(&offer)) return url_ + ": board " + std::to_string(board) + ": " + *why;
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
    newest_[board] = {release->firmware, target.name};
    found_[board] = std::move(release);
    const std::uint64_t one = 1;
    [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    return std::nullopt;
}

}  // namespace tools
