#include "tools/corvane-cli/feed_commands.h"

#include <cstdio>

#include "posix/atomic_file.h"
#include "program/json.h"
#include "tools/corvane-cli/commands.h"
#include "tools/corvane-cli/feed_source.h"
#include "tools/corvane-cli/output.h"

namespace tools {

namespace json = program::json;

isp::feed::Offer offerTo(const isp::feed::Client &feed, const isp_firmware_info &held,
                         const std::optional<isp::FirmwareVersion> &wanted, bool allowOlder) {
    if (!held.says || held.board < 0)
        return std::string("the controller does not say its board (protocol 1): flash it a file instead");
    std::optional<isp::FirmwareVersion> version;
    if (held.version_known)
        version = isp::FirmwareVersion{static_cast<std::uint16_t>(held.major), static_cast<std::uint16_t>(held.minor),
                                       static_cast<std::uint16_t>(held.patch)};
    return isp::feed::offerFor(feed.targets(), static_cast<std::uint16_t>(held.board), version, wanted, allowOlder);
}

int showFeed(const isp::feed::Client &feed, bool asJson) {
    const auto boards = isp::feed::firmwareByBoard(feed.targets());
    if (asJson) {
        json::Array list;
        for (const auto &[board, targets] : boards) {
            json::Array firmware;
            for (const auto &t : targets)
                firmware.emplace_back(json::Object()
                                          .addText("target", t.name)
                                          .add("version", isp::versionText(*t.version))
                                          .add("length", static_cast<std::int64_t>(t.length))
                                          .add("sha256", t.hashes.at("sha256")));
            list.emplace_back(json::Object().add("board", board).add("firmware", std::move(firmware)));
        }
        std::printf("%s\n", json::Object()
                                .add("ok", true)
                                .add("targets_version", static_cast<std::int64_t>(feed.targetsVersion()))
                                .add("boards", std::move(list))
                                .str()
                                .c_str());
        return 0;
    }
    if (boards.empty())
        std::printf("the feed offers no firmware (targets version %llu)\n",
                    static_cast<unsigned long long>(feed.targetsVersion()));
    for (const auto &[board, targets] : boards) {
        std::printf("board %u: newest %s\n", board, isp::versionText(*targets.front().version).c_str());
        for (const auto &t : targets)
            std::printf("  %s\t%s\t%llu bytes\n", isp::versionText(*t.version).c_str(), t.name.c_str(),
                        static_cast<unsigned long long>(t.length));
    }
    return 0;
}

int fetchTargets(const isp::feed::Client &feed, const std::vector<std::string> &names, const std::string &folder,
                 bool quiet) {
    int status = 0;
    for (const auto &name : names) {
        const auto *target = feed.target(name);
        std::string why;
        if (!target) why = name + ": not a target of the feed";
        else if (name.find('/') != std::string::npos || name[0] == '.')
            why = name + ": a target named as a path is not written into a folder";
        if (why.empty()) {
            auto got = feed.fetchTarget(*target);
            if (auto *refused = std::get_if<isp::feed::Refusal>(&got)) why = refused->text();
            else if (auto failed =
                         isp::posix::writeAtomically(folder + "/" + name, std::get<std::vector<std::uint8_t>>(got)))
                why = *failed;
            else if (!quiet) std::printf("%s/%s: checked\n", folder.c_str(), name.c_str());
        }
        if (!why.empty()) {
            std::fprintf(stderr, "corvane-cli: feed fetch: %s\n", why.c_str());
            status = 1;
        }
    }
    return status;
}

namespace cli {

int feed(const Settings &s, const std::vector<std::string> &targets, const std::string &to) {
    auto opened = tools::openFeed(s.feed);
    if (auto *why = std::get_if<std::string>(&opened))
        return report(s, {isp::flash::Stage::Load, *why, ISP_ERR_BAD_FILE});
    const auto &feed = *std::get<std::unique_ptr<isp::feed::Client>>(opened);
    if (targets.empty()) return tools::showFeed(feed, s.json);
    return tools::fetchTargets(feed, targets, to, s.quiet);
}

}  // namespace cli

}  // namespace tools
