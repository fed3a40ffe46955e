// The controller over the page's WebHID link: what it is, and its flash.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "ispdll/src/controller_fit.h"
#include "ispdll/src/flash_order.h"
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

namespace {

// The page's steps of the library's one order of a flash, over its link:
// each failure kept with its kind, the controller let go.
class PageSteps : public isp::flash::Steps {
public:
    PageSteps(const isp::ImageRegion &image, bool allowOlder) : image_(image), allowOlder_(allowOlder) {}

    // The outcome the page is given: the stage that failed, its kind and why.
    std::string outcome(Stage stage) const { return stopped(stage, code_, text_); }

    bool connect() override {
        if (!session_->handshake(info_)) return failed();
        if (const auto unsupported = isp::unsupportedController(info_)) return refused(*unsupported);
        return true;
    }
    bool check() override {
        const auto misfit = isp::firmwareMisfit(info_, image_, allowOlder_, true);
        return !misfit || refused(*misfit);
    }
    bool operate(Stage stage) override {
        const auto report = progress_->report();
        const bool done =
            stage == Stage::Erase ? session_->erase(0, kAppPages, report)
            : stage == Stage::Program
                ? session_->program(0, image_.bytes(0, kAppSize), report)
                : isp::runPageCheck(*session_, isp::pageCheck(image_, 0, kAppPages, info_.protocolVersion), report);
        return done || failed();
    }
    bool start() override { return (session_->start(isp::device::kStartApplication) && session_->go()) || failed(); }
    // The page's progress from each stage the device works through: its
    // start (0 of its total) and its end.
    void begun(Stage stage) override {
        if (stage >= Stage::Erase)
            progress_.emplace(isp::flash::stageName(stage), stage == Stage::Start ? 1 : kAppPages);
    }
    void ended(Stage stage) override {
        if (stage >= Stage::Erase) progress_->end();
    }

private:
    bool failed() {
        code_ = session_->errorCode();
        text_ = session_->error();
        session_->abort();  // as the library lets go of a controller
        return false;
    }
    bool refused(const isp::Failure &why) {
        code_ = why.code;
        text_ = why.text;
        session_->abort();
        return false;
    }

    const isp::ImageRegion &image_;
    const bool allowOlder_;
    std::unique_ptr<isp::Session> session_ = connected();
    isp::proto::DeviceInfo info_;
    std::optional<StageProgress> progress_;
    std::int32_t code_ = ISP_ERR_NONE;
    std::string text_;
};

}  // namespace

std::string flash(const Flasher &flasher, bool allowOlder) {
    if (flasher.region.empty()) return stopped(Stage::Check, ISP_ERR_NO_IMAGE, "no firmware file checked");
    // What was checked is what is written, whatever the page checks meanwhile.
    const isp::ImageRegion image = flasher.region;
    PageSteps steps(image, allowOlder);
    return steps.outcome(isp::flash::runFlash(steps));
}

}  // namespace web
