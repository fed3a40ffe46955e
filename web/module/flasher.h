#pragma once
// The browser flasher's calls, as api.js makes them for the page: each
// answers with a JSON document of plain values (docs/browser-module.md
// names every member). The checks and the flash are the library's own: a
// session over the WebHID link that api.js holds (isp::openSessionOver())
// loads and checks a file against the page's keys and flashes it with
// isp_session_flash().
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "trust/trust_store.h"

namespace web {

// A file that was accepted, with the keys it was accepted by.
struct CheckedFile {
    std::vector<std::uint8_t> bytes;
    std::string name;
    isp::trust::Store keys;
};

struct Flasher {
    isp::trust::Store keys;              // the keys the page is built with
    std::optional<CheckedFile> checked;  // the file last accepted; none after a refusal
};

// texts: the .pub files' texts; revoked: the `revoked` list's, if the
// folder has one (web/module/trusted_keys.h).
std::string setTrustedKeys(Flasher &flasher, const std::vector<std::string> &texts,
                           const std::optional<std::string> &revoked);
// Refused, the file leaves no image behind: a flash then refuses too,
// rather than write a file checked before.
std::string checkFile(Flasher &flasher, std::span<const std::uint8_t> bytes, const std::string &name);
// The controller at the other end of the link: a connect, then let go.
std::string deviceInfo();
// The tools' flash of the accepted file, by isp_session_flash(): connect,
// check (board, version), erase the application region, program it,
// verify, start. The controller is the one the browser's device picker
// gave the link: WebHID tells no serial, so none is chosen or checked.
std::string flash(const Flasher &flasher, bool allowOlder);

}  // namespace web
