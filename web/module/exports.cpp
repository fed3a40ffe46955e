// The module's C entry points, which api.js wraps into the page's calls.
// Each answer is a JSON document, kept until the same entry is called again.
#include <emscripten.h>

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "program/json.h"
#include "protocol/crc32.h"
#include "protocol/protocol.h"
#include "protocol/sha256.h"
#include "web/module/feed_offer.h"
#include "web/module/flasher.h"
#include "web/module/outcome.h"

namespace {

web::Flasher flasher;
std::vector<std::string> pendingKeys;
std::optional<std::string> pendingRevoked;

const char *kept(std::string &slot, std::string text) {
    slot = std::move(text);
    return slot.c_str();
}

std::span<const std::uint8_t> bytesAt(const std::uint8_t *bytes, int size) {
    return {bytes, static_cast<std::size_t>(size > 0 ? size : 0)};
}

std::string text(const char *bytes, int size) { return {bytes, static_cast<std::size_t>(size > 0 ? size : 0)}; }

}  // namespace

extern "C" {

// setTrustedKeys: the texts one by one and the revocation list, then the
// store made of them.
EMSCRIPTEN_KEEPALIVE void corvane_keys_clear() {
    pendingKeys.clear();
    pendingRevoked.reset();
}
EMSCRIPTEN_KEEPALIVE void corvane_keys_add(const char *key, int size) { pendingKeys.push_back(text(key, size)); }
EMSCRIPTEN_KEEPALIVE void corvane_keys_revoked(const char *list, int size) { pendingRevoked = text(list, size); }
EMSCRIPTEN_KEEPALIVE const char *corvane_keys_set() {
    static std::string answer;
    return kept(answer, web::setTrustedKeys(flasher, pendingKeys, pendingRevoked));
}

EMSCRIPTEN_KEEPALIVE const char *corvane_check_file(const std::uint8_t *bytes, int size, const char *name,
                                                    int nameSize) {
    static std::string answer;
    return kept(answer, web::checkFile(flasher, bytesAt(bytes, size), text(name, nameSize)));
}

EMSCRIPTEN_KEEPALIVE const char *corvane_device_info() {
    static std::string answer;
    return kept(answer, web::deviceInfo());
}

EMSCRIPTEN_KEEPALIVE const char *corvane_flash(int allowOlder) {
    static std::string answer;
    return kept(answer, web::flash(flasher, allowOlder != 0));
}

// The newest firmware for the controller's board from the feed at url
// (web/module/feed_offer.h); it waits on the feed's fetches.
EMSCRIPTEN_KEEPALIVE const char *corvane_feed_newest(const char *url, int urlSize, const char *root, int rootSize,
                                                     int board, const char *held, int heldSize) {
    static std::string answer;
    return kept(answer, web::newestFirmware(flasher, text(url, urlSize), text(root, rootSize), board,
                                            text(held, heldSize)));
}

// A failure of api.js's own (the device would not open, a call still runs),
// as the module's calls say theirs; with a stage, as a flash's.
EMSCRIPTEN_KEEPALIVE const char *corvane_outcome(const char *stage, int stageSize, int code, const char *message,
                                                 int messageSize) {
    static std::string answer;
    const std::string at = text(stage, stageSize);
    if (const auto named = isp::flash::stageNamed(at); named && *named != isp::flash::Stage::None)
        return kept(answer, web::stopped(*named, code, text(message, messageSize)));
    return kept(answer, web::outcome(code, text(message, messageSize)).str());
}

// The pure helpers the module's own tests look at.
EMSCRIPTEN_KEEPALIVE std::uint32_t corvane_crc32(const std::uint8_t *bytes, int size) {
    return isp::crc32(bytesAt(bytes, size));
}

EMSCRIPTEN_KEEPALIVE const char *corvane_sha256(const std::uint8_t *bytes, int size) {
    static std::string answer;
    return kept(answer, isp::hex(isp::sha256(bytesAt(bytes, size))));
}

// A device's report as the session reads it: null when it is no reply.
EMSCRIPTEN_KEEPALIVE const char *corvane_decode_reply(const std::uint8_t *report) {
    static std::string answer;
    isp::proto::Report raw;
    std::copy(report, report + raw.size(), raw.begin());
    const auto reply = isp::proto::decodeReply(raw);
    if (!reply) return kept(answer, "null");
    program::json::Object o;
    o.add("command", static_cast<int>(reply->command));
    o.add("seq", reply->seq);
    o.add("status", static_cast<int>(reply->status));
    o.add("status_text", isp::proto::statusText(reply->status));
    o.add("done", reply->done());
    o.add("total", reply->total());
    return kept(answer, o.str());
}

}  // extern "C"
