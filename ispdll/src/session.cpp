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

int32_t Session::connect() {
    disconnect();
    Notes notes;
    const auto attached = links_->attached(&notes, &notes_);
    if (!notes.lookFailure().empty()) return failLook(Call::Connect, notes);
    for (const auto &controller : attached)
        if (tryConnect(controller, nullptr, &notes)) return 0;
    return failConnect(Call::Connect, notes);
}

int32_t Session::connectTo(const char *where, const char *serial) {
    disconnect();
    if (!where || !*where) return fail(ISP_ERR_BAD_ARGUMENT, Call::ConnectDevice, "no controller named");
    const std::string chosen = serial ? serial : "";
    Notes notes;
    const auto attached = links_->attached(&notes, &notes_);
    for (const auto &controller : attached)
        if (controller.where == where)
            return tryConnect(controller, serial ? &chosen : nullptr, &notes) ? 0
                                                                              : failConnect(Call::ConnectDevice, notes);
    if (!notes.lookFailure().empty()) return failLook(Call::ConnectDevice, notes);
    return fail(ISP_ERR_NO_DEVICE, Call::ConnectDevice, std::string("no controller at ") + where);
}

int32_t Session::list(isp_device_entry *entries, int32_t capacity) {
    if (capacity < 0 || (capacity > 0 && !entries)) return fail(ISP_ERR_BAD_ARGUMENT, Call::List, "no room given");
    Notes notes;
    auto attached = links_->attached(&notes, &notes_);
    if (!notes.lookFailure().empty()) return failLook(Call::List, notes);
    for (std::size_t i = 0; i < attached.size() && i < static_cast<std::size_t>(capacity); ++i) {
        const bool connected = client_ && client_->transport().where() == attached[i].where;
        entries[i] = connected ? connectedEntry(attached[i]) : describeAttached(*links_, attached[i]);
    }
    return static_cast<int32_t>(attached.size());
}

int32_t Session::waitDevice(const char *which, int32_t timeoutMs) {
    const std::string wanted = which ? which : "";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    const auto watch = links_->watch(&notes_, false);  // before the look, so that no arrival slips between
    for (;;) {
        Notes notes;
        for (const auto &c : links_->attached(&notes, &notes_))
            if (wanted.empty() || c.where == wanted || c.serial == wanted) return 0;
        if (!notes.lookFailure().empty()) return failLook(Call::WaitDevice, notes);
        if (!watch->wait(deadline))
            return fail(ISP_ERR_NO_DEVICE, Call::WaitDevice,
                        (wanted.empty() ? std::string("no controller appeared") : wanted + " did not appear") +
                            " within " + std::to_string(timeoutMs) + " ms");
    }
}

int32_t Session::deviceSerial(const char *where, char *serial, int32_t size) {
    if (size < 0 || (size > 0 && !serial)) return fail(ISP_ERR_BAD_ARGUMENT, Call::DeviceSerial, "no room given");
    if (!where || !*where) return fail(ISP_ERR_BAD_ARGUMENT, Call::DeviceSerial, "no controller named");
    Notes notes;
    const auto whole = serialAt(*links_, where, &notes);
    if (!whole && !notes.lookFailure().empty()) return failLook(Call::DeviceSerial, notes);
    if (!whole) return fail(ISP_ERR_NO_DEVICE, Call::DeviceSerial, std::string("no controller at ") + where);
    if (size > 0) copyText(serial, static_cast<std::size_t>(size), *whole);
    return static_cast<int32_t>(whole->size());
}

int32_t Session::waitChange(const isp_device_entry *known, int32_t knownCount, isp_device_entry *attached,
                            int32_t capacity, int32_t timeoutMs) {
    if (knownCount < 0 || (knownCount > 0 && !known) || capacity < 0 || (capacity > 0 && !attached))
        return fail(ISP_ERR_BAD_ARGUMENT, Call::WaitChange, "no room given");
    // Where and serial as the entries hold them, serials cut to their field.
    // The caller's fields are read within their size: one with no NUL in it
    // is taken whole, never read past.
    using Key = std::pair<std::string, std::string>;
    auto field = [](const char *text, std::size_t size) { return std::string(text, ::strnlen(text, size)); };
    std::vector<Key> before;
    for (int32_t i = 0; i < knownCount; ++i)
        before.emplace_back(field(known[i].where, sizeof known[i].where),
                            field(known[i].serial, sizeof known[i].serial));
    std::sort(before.begin(), before.end());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    const auto watch = links_->watch(&notes_, true);  // before the look, so that no change slips between
    for (;;) {
        Notes notes;
        std::vector<isp_device_entry> now;
        for (const auto &c : links_->attached(&notes, &notes_)) now.push_back(blankEntry(c));
        if (!notes.lookFailure().empty()) return failLook(Call::WaitChange, notes);
        std::vector<Key> after;
        for (const auto &e : now) after.emplace_back(e.where, e.serial);
        std::sort(after.begin(), after.end());
        if (after != before) {
            std::copy_n(now.begin(), std::min<std::size_t>(now.size(), static_cast<std::size_t>(capacity)), attached);
            return static_cast<int32_t>(now.size());
        }
        if (!watch->wait(deadline))
            return fail(ISP_ERR_NO_DEVICE, Call::WaitChange,
                        "no controller came or went within " + std::to_string(timeoutMs) + " ms");
    }
}

int32_t Session::disconnect() {
    if (client_) client_->cancel();
    worker_.join();
    if (client_) client_->abort();
    client_.reset();
    startArmed_ = false;
    return 0;
}

int32_t Session::loadFile(const char *path, isp_image_info *out) {
    std::vector<std::string> keyNotes;
    auto refused = region_.loadFile(path, &keyNotes);
    return loaded(Call::Load, std::move(refused), keyNotes, out);
}

int32_t Session::loadImage(const void *bytes, std::size_t size, const char *name, isp_image_info *out) {
    if (!bytes && size > 0) return fail(ISP_ERR_BAD_ARGUMENT, Call::LoadImage, "no bytes given");
    std::vector<std::string> keyNotes;
    auto refused = region_.loadBytes(std::span(static_cast<const std::uint8_t *>(bytes), size),
                                     name ? name : "the image in memory", &keyNotes);
    return loaded(Call::LoadImage, std::move(refused), keyNotes, out);
}

int32_t Session::loadImage(std::span<const std::uint8_t> bytes, const char *name, const trust::Store &store,
                           isp_image_info *out) {
    auto refused = region_.loadBytes(bytes, name ? name : "the image in memory", store);
    return loaded(Call::LoadImage, std::move(refused), {}, out);
}

int32_t Session::loadFd(int fd, const char *name, isp_image_info *out) {
    if (fd < 0) return fail(ISP_ERR_BAD_ARGUMENT, Call::LoadFd, "no descriptor given (" + std::to_string(fd) + ")");
    std::vector<std::string> keyNotes;
    auto refused = region_.loadFd(fd, name ? name : "descriptor " + std::to_string(fd), &keyNotes);
    return loaded(Call::LoadFd, std::move(refused), keyNotes, out);
}

int32_t Session::loaded(Call call, std::optional<Failure> refused, const std::vector<std::string> &keyNotes,
                        isp_image_info *out) {
    notes_.setKeys(keyNotes);
    if (refused) return fail(refused->code, call, std::move(refused->text));
    if (out) *out = region_.info();
    return 0;
}

int32_t Session::imageInfo(isp_image_info *out) {
    if (!out) return fail(ISP_ERR_BAD_ARGUMENT, Call::ImageInfo, "null argument");
    if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, Call::ImageInfo, "no firmware file loaded");
    *out = region_.info();
    return 0;
}

int32_t Session::imageSha256(unsigned char *digest) {
    if (!digest) return fail(ISP_ERR_BAD_ARGUMENT, Call::ImageSha256, "null argument");
    if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, Call::ImageSha256, "no firmware file loaded");
    std::copy(region_.imageSha256().begin(), region_.imageSha256().end(), digest);
    return 0;
}

int32_t Session::fileFacts(isp_file_facts *out) {
    if (!out) return fail(ISP_ERR_BAD_ARGUMENT, Call::FileFacts, "null argument");
    if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, Call::FileFacts, "no firmware file loaded");
    *out = {};
    std::copy(region_.fileSha256().begin(), region_.fileSha256().end(), out->file_sha256);
    std::copy(region_.imageSha256().begin(), region_.imageSha256().end(), out->image_sha256);
    const isp_image_info &image = region_.info();
    out->file_size = static_cast<int32_t>(region_.fileSize());
    out->image_size = image.image_size;
    out->format_version = image.format_version;
    out->board = region_.board();
    const proto::HeldVersion &v = region_.version();
    out->version_known = v.known ? 1 : 0;
    out->major = v.major;
    out->minor = v.minor;
    out->patch = v.patch;
    // A file holds at most ISP_MAX_SIGNERS signatures, so every signer fits.
    for (const auto &id : region_.signers()) std::copy(id.begin(), id.end(), out->signers[out->signer_count++]);
    return 0;
}

int32_t Session::erase(int32_t first, int32_t count, int32_t flags) {
    if (flags != 0) return fail(ISP_ERR_BAD_ARGUMENT, Call::Erase, "flags must be 0");
    if (!ImageRegion::pagesInside(first, count))
        return fail(ISP_ERR_BAD_ARGUMENT, Call::Erase, "pages outside the application region");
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
    const PageCheck check = pageCheck(region_, first, count, controller().protocolVersion);
    if (first == 0 && count == static_cast<int32_t>(device::kAppPages))
        passed = [this, version = check.version] {
            std::lock_guard lock(infoMutex_);
            info_.held = version;
        };
    return launch(
        Call::Verify, [check](Client &s, const Client::Progress &p) { return runPageCheck(s, check, p); },
        std::move(passed));
}

int32_t Session::executeFrom(int32_t target) {
    if (target != ISP_START_APPLICATION && target != ISP_START_BOOTLOADER)
        return fail(ISP_ERR_BAD_ARGUMENT, Call::ExecuteFrom, "unknown target " + std::to_string(target));
    if (!idleSession(Call::ExecuteFrom)) return -1;
    if (!client_->start(static_cast<std::uint8_t>(target)))
        return fail(client_->errorCode(), Call::ExecuteFrom, client_->error());
    startArmed_ = true;
    return 0;
}

int32_t Session::switchToUser() {
    if (!idleSession(Call::SwitchToUser)) return -1;
    if (!startArmed_)
        return fail(ISP_ERR_NOT_PREPARED, Call::SwitchToUser,
                    std::string(callName(Call::ExecuteFrom, names_)) + " has not succeeded");
    bool ok = client_->go();
    const Failure why{client_->errorCode(), client_->error(), Call::SwitchToUser};
    disconnect();  // the device leaves its bootloader and detaches
    return ok ? 0 : error_.set(why);
}

int32_t Session::deviceInfo(isp_device_info *out) {
    if (!out) return fail(ISP_ERR_BAD_ARGUMENT, Call::DeviceInfo, "null argument");
    if (!client_) return fail(ISP_ERR_NOT_CONNECTED, Call::DeviceInfo, "not connected");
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

int32_t Session::checkFirmware(bool flashing) {
    if (!client_) return fail(ISP_ERR_NOT_CONNECTED, Call::CheckFirmware, "not connected");
    if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, Call::CheckFirmware, "no firmware file loaded");
    return firmwareFits(Call::CheckFirmware, flashing) ? 0 : -1;
}

bool Session::firmwareFits(Call call, bool touching) {
    // A call without a connection or a file has nothing to check.
    if (!client_) return true;
    const auto misfit = firmwareMisfit(controller(), region_, allowOlder_, touching);
    if (misfit) fail(misfit->code, call, misfit->text);
    return !misfit;
}

proto::DeviceInfo Session::controller() const {
    std::lock_guard lock(infoMutex_);
    return info_;
}

int32_t Session::reset() {
    disconnect();
    allowOlder_ = false;
    region_.clear();
    error_.clear();
    operationError_.clear();
    worker_.setProgress(-1);
    return 0;
}

int32_t Session::failConnect(Call call, const Notes &notes) {
    // Only a controller that failed gives a kind; with none, there was none to take.
    const int32_t kind = notes.kind() != ISP_ERR_NONE ? notes.kind() : ISP_ERR_NO_DEVICE;
    return fail(kind, call, describeNotes(notes));
}

int32_t Session::failLook(Call call, const Notes &notes) {
    return fail(ISP_ERR_SYSTEM, call, "cannot look for controllers: " + notes.lookFailure());
}

int32_t Session::reported(int32_t progress) {
    if (progress < 0) {
        Failure operation = operationError_.get();
        if (operation.code != ISP_ERR_NONE) error_.set(std::move(operation));
    }
    return progress;
}

bool Session::tryConnect(const Attached &controller, const std::string *serial, Notes *notes) {
    proto::DeviceInfo info;
    auto client = openChecked(*links_, controller, serial, info, notes);
    if (!client) return false;
    serial_ = client->transport().serial();
    client_ = std::move(client);
    {
        std::lock_guard lock(infoMutex_);
        info_ = info;
    }
    startArmed_ = false;
    return true;
}

// The connected controller is described from its connection: a second
// handshake would be refused as "in use".
isp_device_entry Session::connectedEntry(const Attached &controller) const {
    isp_device_entry e = blankEntry(controller);
    const proto::DeviceInfo info = this->controller();
    e.bootloader_version = info.bootloaderVersion;
    e.app_valid = info.appValid;
    return e;
}

bool Session::idleSession(Call call) {
    if (!client_ || worker_.running()) {
        if (!client_) fail(ISP_ERR_NOT_CONNECTED, call, "not connected");
        else fail(ISP_ERR_BUSY, call, "an operation is still running");
        return false;
    }
    worker_.join();
    return true;
}

int32_t Session::launch(Call call, Worker::Operation op, std::function<void()> passed) {
    if (!idleSession(call)) return -1;
    startArmed_ = false;
    operationError_.clear();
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
