#include "web/module/feed_offer.h"

#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <variant>

#include "feed/client.h"
#include "feed/mtp_header.h"
#include "feed/offer.h"
#include "feed/trusted_state.h"
#include "ispdll.h"
#include "posix/atomic_file.h"
#include "program/json.h"
#include "web/module/outcome.h"

namespace web {

namespace json = program::json;

namespace {

constexpr char kRootFile[] = "/tmp/corvane-feed-root.json";

// {ok, reason, reason_code, message, up_to_date, target, file}: target
// the name, version, board and length of what the feed offers, file the
// opened file's answer (checkFile) for the firmware fetched, whose outcome
// is the call's.
std::string answer(const json::Object &o, bool upToDate, const isp::feed::Target *target,
                   const std::string *file) {
    auto doc = nlohmann::json::parse(o.str());
    doc["up_to_date"] = upToDate;
    doc["target"] = nullptr;
    if (target)
        doc["target"] = {{"name", target->name},
                         {"version", target->version ? isp::versionText(*target->version) : std::string()},
                         {"board", target->board ? *target->board : 0},
                         {"length", target->length}};
    doc["file"] = nullptr;
    if (file) {
        doc["file"] = nlohmann::json::parse(*file);
        for (const char *key : {"ok", "reason", "reason_code", "message"}) doc[key] = doc["file"][key];
    }
    return doc.dump();
}

std::string refused(std::int32_t code, const std::string &message) {
    return answer(outcome(code, message), false, nullptr, nullptr);
}

}  // namespace

std::string newestFirmware(Flasher &flasher, const std::string &feedUrl, const std::string &root, int board,
                           const std::string &held) {
    flasher.checked.reset();
    // Emscripten's processes start with a umask of 0777: a file the client
    // writes would be made writable by no one, and its write refused.
    ::umask(022);
    const std::span<const std::uint8_t> rootBytes(reinterpret_cast<const std::uint8_t *>(root.data()), root.size());
    if (auto why = isp::posix::writeAtomically(kRootFile, rootBytes))
        return refused(ISP_ERR_SYSTEM, "this page's feed root: cannot keep: " + *why);
    if (auto why = isp::feed::installFirstRoot(kFeedStateFolder, kRootFile))
        return refused(ISP_ERR_UNTRUSTED, "this page's feed root: " + *why);
    // The header is read by the parser the file check below reads it with.
    isp::feed::Client client(isp::feed::feedAt(feedUrl), kFeedStateFolder, isp::feed::parseHeader);
    if (auto refusal = client.refresh()) return refused(ISP_ERR_UNTRUSTED, "the feed: " + refusal->text());

    std::optional<isp::FirmwareVersion> heldVersion;
    if (!held.empty()) heldVersion = isp::parseVersion(held);
    const auto offer = isp::feed::offerFor(client.targets(), static_cast<std::uint16_t>(board), heldVersion,
                                           std::nullopt, false);
    if (const auto *why = std::get_if<std::string>(&offer)) return refused(ISP_ERR_NO_IMAGE, "the feed: " + *why);
    if (std::holds_alternative<isp::feed::UpToDate>(offer))
        return answer(outcome(ISP_ERR_NONE, ""), true, nullptr, nullptr);

    const auto &target = std::get<isp::feed::Target>(offer);
    auto fetched = client.fetchTarget(target);
    if (const auto *refusal = std::get_if<isp::feed::Refusal>(&fetched))
        return answer(outcome(ISP_ERR_UNTRUSTED, "the feed: " + refusal->text()), false, &target, nullptr);
    const auto &bytes = std::get<std::vector<std::uint8_t>>(fetched);
    const std::string name = target.name.substr(target.name.rfind('/') + 1);
    const std::string file = checkFile(flasher, bytes, name);
    return answer(outcome(ISP_ERR_NONE, ""), false, &target, &file);
}

}  // namespace web
