#pragma once
// The browser flasher's calls, as api.js makes them for the page: each
// answers with a JSON document of plain values (docs/browser-module.md
// names every member). The checks and the flash are the library's own:
// ImageRegion loads and checks a file, controller_fit and page_check say
// what fits and how pages are verified, Session speaks the protocol over
// the WebHID link that api.js holds.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ispdll/src/image_region.h"
#include "trust/trust_store.h"

namespace web {

struct Flasher {
    isp::trust::Store keys;   // the keys the page is built with
    isp::ImageRegion region;  // the file last accepted; empty after a refusal
};

// texts: the .pub files' texts; revoked: the `revoked` list's, if the
// folder has one (web/module/trusted_keys.h).
std::string setTrustedKeys(Flasher &flasher, const std::vector<std::string> &texts,
                           const std::optional<std::string> &revoked);
// Refused, the file leaves no image behind: a flash then refuses too,
// rather than write a file checked before.
std::string checkFile(Flasher &flasher, std::span<const std::uint8_t> bytes, const std::string &name);
// The controller at the other end of the link: a handshake, then let go.
std::string deviceInfo();
// The tools' flash of the accepted file: connect, check (board, version),
// erase the application region, program it, verify, start.
std::string flash(const Flasher &flasher, bool allowOlder);

}  // namespace web
