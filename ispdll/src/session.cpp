// A session's connection: its operations in the worker, the start, what
// the controller says, and letting go of it.
#include "ispdll/src/session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "ispdll/src/controller_fit.h"
#include "ispdll/src/device_choice.h"
#include "ispdll/src/page_check.h"
#include "protocol/device.h"

namespace isp {

// The worker's operation and its callback refer to *client_, so the client may be aborted and
// destroyed only after join(). cancel() before it keeps the join from waiting for the whole
// operation.
int32_t Session::disconnect() {
    if (client_) client_->cancel();
    worker_.join();
    if (client_) client_->abort();
    client_.reset();
    startArmed_ = false;
    return 0;
}

int32_t Session::erase(int32_t first, int32_t count, int32_t flags) {
    if (flags != 0) return fail(ISP_ERR_BAD_ARGUMENT, Call::Erase, "flags must be 0");
    // Checked on the full 32-bit values, before the lambda narrows them to 16 bits.
    if (!ImageRegion::pagesInside(first, count))
        return fail(ISP_ERR_BAD_ARGUMENT, Call::Erase, "pages outside the application region");
    // The true says that this call changes the flash, in contrast to checkFirmware(), whose caller
    // decides.
    if (!firmwareFits(Call::Erase, true)) return -1;
    return launch(Call::Erase, [first, count](Client &s, const Client::Progress &p) {
        return s.erase(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count), p);
    });
}

int32_t Session::program(int32_t address, int32_t length) {
    if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, Call::Program, "no firmware file loaded");
    if (!ImageRegion::bytesInside(address, length))
        return fail(ISP_ERR_BAD_ARGUMENT, Call::Program, "range is outside the application region or not page aligned");
    if (!firmwareFits(Call::Program, true)) return -1;
    // The worker gets its own copy: a LoadFile meanwhile must not pull the data away.
    return launch(Call::Program,
                  [address, data = region_.bytes(address, length)](Client &s, const Client::Progress &p) {
                      return s.program(static_cast<std::uint32_t>(address), data, p);
                  });
}

int32_t Session::verify(int32_t first, int32_t count, int32_t flags) {
    if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, Call::Verify, "no firmware file loaded");
    if (flags != 0) return fail(ISP_ERR_BAD_ARGUMENT, Call::Verify, "flags must be 0");
    if (!ImageRegion::pagesInside(first, count))
        return fail(ISP_ERR_BAD_ARGUMENT, Call::Verify, "pages outside the application region");
    // A whole region that matched holds this image now, whatever the
    // connect found there: a later file is checked against its version.
    std::function<void()> passed;
    // Made before launch() looks for a connection. Without one the checksum follows whatever info_
    // still holds, but launch() then refuses and it goes unused.
    const PageCheck check = pageCheck(region_, first, count, controller().protocolVersion);
    // A match of some pages says nothing about the rest, so after a partial verify the held
    // version stays what it was and passed stays empty.
    if (first == 0 && count == static_cast<int32_t>(device::kAppPages))
        passed = [this, version = check.version] {
            // This runs as the worker's operation completes, while the caller may be reading info_
            // through controller().
            std::lock_guard lock(infoMutex_);
            info_.held = version;
        };
    return launch(
        Call::Verify, [check](Client &s, const Client::Progress &p) { return runPageCheck(s, check, p); },
        std::move(passed));
}

// Runs in the caller's thread, so the worker must be idle first. The target is compared with the
// two known values before it is cut to 8 bits.
int32_t Session::executeFrom(int32_t target) {
    if (target != ISP_START_APPLICATION && target != ISP_START_BOOTLOADER)
        return fail(ISP_ERR_BAD_ARGUMENT, Call::ExecuteFrom, "unknown target " + std::to_string(target));
    if (!idleSession(Call::ExecuteFrom)) return -1;
    if (!client_->start(static_cast<std::uint8_t>(target)))
        return fail(client_->errorCode(), Call::ExecuteFrom, client_->error());
    startArmed_ = true;
    return 0;
}

// Needs a successful executeFrom() with no operation launched since, because launch() disarms. It
// ends the connection whether or not go() succeeds.
int32_t Session::switchToUser() {
    if (!idleSession(Call::SwitchToUser)) return -1;
    if (!startArmed_)
        return fail(ISP_ERR_NOT_PREPARED, Call::SwitchToUser,
                    std::string(callName(Call::ExecuteFrom, names_)) + " has not succeeded");
    bool ok = client_->go();
    // Taken before disconnect() destroys the client that holds the error.
    const Failure why{client_->errorCode(), client_->error(), Call::SwitchToUser};
    disconnect();  // the device leaves its bootloader and detaches
    return ok ? 0 : error_.set(why);
}

int32_t Session::deviceInfo(isp_device_info *out) {
    if (!out) return fail(ISP_ERR_BAD_ARGUMENT, Call::DeviceInfo, "null argument");
    if (!client_) return fail(ISP_ERR_NOT_CONNECTED, Call::DeviceInfo, "not connected");
    // One copy for all fields, so that they come from the same moment even if a verify ends
    // meanwhile.
    const proto::DeviceInfo info = controller();
    *out = {};
    out->protocol_version = info.protocolVersion;
    out->bootloader_version = info.bootloaderVersion;
    out->page_size = info.pageSize;
    out->app_pages = info.appPages;
    out->flash_size = static_cast<int32_t>(info.flashSize);
    out->app_valid = info.appValid;
    out->emulated = client_->transport().emulated();
    copyText(out->where, sizeof out->where, client_->transport().where());
    copyText(out->serial, sizeof out->serial, serial_);
    return 0;
}

// *out is written only on success. For a controller below protocol 2, says is 0 and board is -1.
int32_t Session::firmwareInfo(int32_t which, isp_firmware_info *out) {
    if (!out) return fail(ISP_ERR_BAD_ARGUMENT, Call::FirmwareInfo, "null argument");
    proto::HeldVersion version;
    isp_firmware_info f{};
    if (which == ISP_FIRMWARE_HELD) {
        if (!client_) return fail(ISP_ERR_NOT_CONNECTED, Call::FirmwareInfo, "not connected");
        const proto::DeviceInfo info = controller();
        f.says = info.protocolVersion >= 2;
        f.board = f.says ? info.board : -1;
        version = info.held;
    } else if (which == ISP_FIRMWARE_FILE) {
        if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, Call::FirmwareInfo, "no firmware file loaded");
        f.says = 1;
        f.board = region_.board();
        version = region_.version();
    } else {
        return fail(ISP_ERR_BAD_ARGUMENT, Call::FirmwareInfo, "unknown which " + std::to_string(which));
    }
    f.version_known = version.known;
    f.major = version.major;
    f.minor = version.minor;
    f.patch = version.patch;
    *out = f;
    return 0;
}

int32_t Session::allowOlder(int32_t allow) {
    allowOlder_ = allow != 0;
    return 0;
}

// Without a connection or a file this is a failure, whereas firmwareFits() lets a missing
// connection pass; hence the two tests before it.
int32_t Session::checkFirmware(bool flashing) {
    if (!client_) return fail(ISP_ERR_NOT_CONNECTED, Call::CheckFirmware, "not connected");
    if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, Call::CheckFirmware, "no firmware file loaded");
    return firmwareFits(Call::CheckFirmware, flashing) ? 0 : -1;
}

// Records the misfit under call before returning false, so callers return -1 as it is. A missing
// connection is left for launch() to report.
bool Session::firmwareFits(Call call, bool touching) {
    // A call without a connection or a file has nothing to check.
    if (!client_) return true;
    const auto misfit = firmwareMisfit(controller(), region_, allowOlder_, touching);
    if (misfit) fail(misfit->code, call, misfit->text);
    return !misfit;
}

// Returns a copy, as a reference would be read after the lock is released, while a passed verify
// may be replacing the held version.
proto::DeviceInfo Session::controller() const {
    std::lock_guard lock(infoMutex_);
    return info_;
}

// Disconnecting first waits for the worker, so that no ending operation can set an error or
// progress after the clearing below.
int32_t Session::reset() {
    disconnect();
    allowOlder_ = false;
    region_.clear();
    error_.clear();
    operationError_.clear();
    worker_.setProgress(-1);
    return 0;
}

// Copies the worker's failure, with the call it belongs to, into the caller's error once progress
// is negative. operationError_ keeps it, so later polls give the same reason until the next
// launch() or reset().
int32_t Session::reported(int32_t progress) {
    if (progress < 0) {
        Failure operation = operationError_.get();
        if (operation.code != ISP_ERR_NONE) error_.set(std::move(operation));
    }
    return progress;
}

bool Session::idleSession(Call call) {
    if (!client_ || worker_.running()) {
        if (!client_) fail(ISP_ERR_NOT_CONNECTED, call, "not connected");
        else fail(ISP_ERR_BUSY, call, "an operation is still running");
        return false;
    }
    // The operation has ended, but its worker is still to be joined before another start or before
    // the caller uses the client itself.
    worker_.join();
    return true;
}

// Returns 0 once the operation is started. When it ends, either its failure goes to
// operationError_ or, on success, passed runs if there is one.
int32_t Session::launch(Call call, Worker::Operation op, std::function<void()> passed) {
    if (!idleSession(call)) return -1;
    // An operation undoes an earlier executeFrom(), which must then be called again before
    // switchToUser().
    startArmed_ = false;
    operationError_.clear();
    // The reference stays good for the whole operation because disconnect() joins the worker
    // before it resets client_.
    Client &client = *client_;
    worker_.start(
        client, std::move(op),
        [this, call, &client, passed = std::move(passed)](bool ok) {
            if (!ok) operationError_.set(client.errorCode(), call, client.error());
            else if (passed) passed();
        },
        client.transport().keepsToItsThread(), follow_);
    return 0;
}

}  // namespace isp
