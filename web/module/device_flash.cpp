// The controller over the page's WebHID link: what it is, and its flash.
#include <memory>

#include "ispdll/src/controller_fit.h"
#include "ispdll/src/page_check.h"
#include "ispdll/src/session.h"
#include "program/json.h"
#include "protocol/device.h"
#include "web/module/flasher.h"
#include "web/module/outcome.h"
#include "web/module/progress.h"
#include "web/module/transport_webhid.h"

namespace web {

namespace json = program::json;
using isp::device::kAppPages;
using isp::device::kAppSize;
using isp::flash::Stage;

namespace {

std::unique_ptr<isp::Session> connected() {
    return std::make_unique<isp::Session>(std::make_unique<WebHidTransport>());
}

// A flash the session failed at `stage`; the controller is let go.
std::string failedAt(Stage stage, isp::Session &session) {
    const std::string result = stopped(stage, session.errorCode(), session.error());
    session.abort();  // as the library lets go of a controller
    return result;
}

}  // namespace

std::string deviceInfo() {
    auto session = connected();
    isp::proto::DeviceInfo info;
    if (!session->handshake(info)) return outcome(session->errorCode(), session->error()).str();
    session->abort();  // let go of it, as a look at a controller does
    const auto unsupported = isp::unsupportedController(info);
    json::Object o = unsupported ? outcome(unsupported->code, unsupported->text) : outcome(ISP_ERR_NONE, "");
    o.add("protocol", info.protocolVersion);
    o.add("bootloader", info.bootloaderVersion);
    // Protocol 1 controllers say neither.
    if (info.protocolVersion >= 2) o.add("board", info.board);
    else o.addNull("board");
    if (info.protocolVersion >= 2 && info.held.known) o.add("held_version", isp::versionText(info.held.number()));
    else o.addNull("held_version");
    o.add("app_valid", info.appValid);
    return o.str();
}

std::string flash(const Flasher &flasher, bool allowOlder) {
    if (flasher.region.empty()) return stopped(Stage::Check, ISP_ERR_NO_IMAGE, "no firmware file checked");
    // What was checked is what is written, whatever the page checks meanwhile.
    const isp::ImageRegion image = flasher.region;
    auto session = connected();
    isp::proto::DeviceInfo info;
    if (!session->handshake(info)) return failedAt(Stage::Connect, *session);
    if (const auto unsupported = isp::unsupportedController(info)) {
        session->abort();
        return stopped(Stage::Connect, unsupported->code, unsupported->text);
    }
    if (const auto misfit = isp::firmwareMisfit(info, image, allowOlder, true)) {
        session->abort();
        return stopped(Stage::Check, misfit->code, misfit->text);
    }
    StageProgress progress("erase", kAppPages);
    if (!session->erase(0, kAppPages, progress.report())) return failedAt(Stage::Erase, *session);
    progress.next("program", kAppPages);
    if (!session->program(0, image.bytes(0, kAppSize), progress.report())) return failedAt(Stage::Program, *session);
    progress.next("verify", kAppPages);
    if (!isp::runPageCheck(*session, isp::pageCheck(image, 0, kAppPages, info.protocolVersion), progress.report()))
        return failedAt(Stage::Verify, *session);
    progress.next("start", 1);
    if (!session->start(isp::device::kStartApplication) || !session->go()) return failedAt(Stage::Start, *session);
    progress.end();
    return stopped(Stage::None, ISP_ERR_NONE, "");
}

}  // namespace web
