// The controller over the page's WebHID link: what it is, and its flash,
// both the library's session over the link.
#include <cstdint>
#include <string>

#include "ispdll.h"
#include "ispdll_transport.h"
#include "program/json.h"
#include "protocol/firmware_version.h"
#include "web/module/flasher.h"
#include "web/module/outcome.h"
#include "web/module/progress.h"
#include "web/module/transport_webhid.h"

namespace web {

namespace json = program::json;
using isp::flash::Stage;

namespace {

// The session must still be alive here, since code and reason are read out of it. The returned
// document is a string of its own and outlives the session.
std::string lastFailure(isp_session *session) {
    return outcome(isp_session_last_error_code(session), isp_session_last_reason(session)).str();
}

}  // namespace

std::string deviceInfo() {
    const LinkSession session = linkSession();
    if (!session) return outcome(ISP_ERR_SYSTEM, "out of memory").str();
    if (isp_session_connect_device(session.get(), kLinkWhere, nullptr) != 0) return lastFailure(session.get());
    // Both structs start zeroed: if the session fills nothing into held, held.says stays 0, and
    // board and held_version are answered as null.
    isp_device_info device{};
    isp_firmware_info held{};
    isp_session_get_device_info(session.get(), &device);
    isp_session_get_firmware_info(session.get(), ISP_FIRMWARE_HELD, &held);
    isp_session_disconnect_bootloader(session.get());  // let go of it, as a look at a controller does
    json::Object o = outcome(ISP_ERR_NONE, "");
    o.add("protocol", device.protocol_version);
    o.add("bootloader", device.bootloader_version);
    // Protocol 1 controllers say neither.
    if (held.says) o.add("board", held.board);
    else o.addNull("board");
    // A controller can name its board without a known version: with says 1 and version_known 0,
    // board is a value and held_version null.
    if (held.says && held.version_known)
        o.add("held_version", isp::versionText({static_cast<std::uint16_t>(held.major),
                                                static_cast<std::uint16_t>(held.minor),
                                                static_cast<std::uint16_t>(held.patch)}));
    else o.addNull("held_version");
    o.add("app_valid", device.app_valid != 0);
    return o.str();
}

// Whatever stops the call is answered through stopped(), so the page reads one shape of document.
// A missing or unloadable file ends at Stage::Check, before the link is used.
std::string flash(const Flasher &flasher, bool allowOlder) {
    if (!flasher.checked) return stopped(Stage::Check, ISP_ERR_NO_IMAGE, "no firmware file checked");
    // What was checked is what is written, whatever the page checks meanwhile.
    const CheckedFile file = *flasher.checked;
    const LinkSession session = linkSession();
    if (!session) return stopped(Stage::Connect, ISP_ERR_SYSTEM, "out of memory");
    // The session that checkFile() used ended with that call, so the file is loaded again here. It
    // is judged by file.keys, the store that accepted it, and not by flasher.keys, which
    // setTrustedKeys() may have replaced since.
    if (isp::loadImageTrusting(session.get(), file.bytes, file.name.c_str(), file.keys, nullptr) != 0)
        return stopped(Stage::Check, isp_session_last_error_code(session.get()), isp_session_last_reason(session.get()));
    isp_flash_options options{};
    options.size = sizeof options;
    options.allow_older = allowOlder ? 1 : 0;
    const isp_flash_callbacks told = pageProgress();
    isp_flash_outcome end{};
    // How the flash went is read from end, not from the return value.
    isp_session_flash(session.get(), kLinkWhere, nullptr, &options, &told, &end);
    // A stage that stageOf() does not know becomes Stage::None; kind and reason still tell a
    // failure from a success.
    return stopped(isp::flash::stageOf(end.stage).value_or(Stage::None), end.kind, end.reason);
}

}  // namespace web
