/*
 * Keeps at most one controller connected and one firmware image loaded, and checks, flashes and
 * starts the controller from these. A successful connect fills session_, info_ and serial_
 * together; disconnect() ends the session but leaves info_ and serial_ as they were, so session_
 * alone tells whether there is a connection. Erase, program and verify are checked in the caller's
 * thread and then handed to worker_ by launch(), whose 0 means started, not finished. Their
 * failure waits in operationError_ until reported() sees a negative progress and copies it to
 * error_. Starting the application takes two calls in order: executeFrom() arms it, switchToUser()
 * carries it out and disconnects.
 */
#include "ispdll/src/library.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "ispdll/src/arrival_watch.h"
#include "ispdll/src/controllers.h"
#include "ispdll/src/device_choice.h"

namespace isp {

// The old session goes before the look, so a connect that fails leaves the library disconnected
// and does not fall back to the earlier controller.
int32_t Library::connect() {
    disconnect();
    Notes notes;
    const auto attached = attachedControllers(&notes);
    // An incomplete look ends the connect before any controller is tried: the one that should come
    // first might be missing from the list.
    if (!notes.lookFailure().empty()) return failLook("ConnectToBootloader", notes);
    // The first controller that opens wins. Those that failed before it stay in notes and are
    // reported only when none opens.
    for (const auto &controller : attached)
        if (tryConnect(controller, &notes)) return 0;
    return failConnect("ConnectToBootloader", notes);
}

int32_t Library::connectTo(const char *where) {
    disconnect();
    if (!where || !*where) return fail(ISP_ERR_BAD_ARGUMENT, "isp_connect_device: no controller named");
    Notes notes;
    const auto attached = attachedControllers(&notes);
    // The named controller is searched for before the look's own failure is considered: if it was
    // found, it does not matter what else the look missed. Only its absence cannot be relied on
    // after a failed look, hence the order of the two returns below.
    for (const auto &controller : attached)
        if (controller.where == where)
            return tryConnect(controller, &notes) ? 0 : failConnect("isp_connect_device", notes);
    if (!notes.lookFailure().empty()) return failLook("isp_connect_device", notes);
    return fail(ISP_ERR_NO_DEVICE, std::string("isp_connect_device: no controller at ") + where);
}

// Returns how many controllers are attached, not how many entries were written. With five attached
// and a capacity of 2, two entries are filled and 5 is returned; a capacity of 0 with a null
// pointer just asks for the count.
int32_t Library::list(isp_device_entry *entries, int32_t capacity) {
    if (capacity < 0 || (capacity > 0 && !entries))
        return fail(ISP_ERR_BAD_ARGUMENT, "isp_list_devices: no room given");
    Notes notes;
    auto attached = attachedControllers(&notes);
    if (!notes.lookFailure().empty()) return failLook("isp_list_devices", notes);
    for (std::size_t i = 0; i < attached.size() && i < static_cast<std::size_t>(capacity); ++i) {
        const bool connected = session_ && session_->transport().where() == attached[i].where;
        entries[i] = connected ? connectedEntry(attached[i]) : describeAttached(attached[i]);
    }
    return static_cast<int32_t>(attached.size());
}

// Returns 0 as soon as a matching controller is attached; it does not connect to it. A null or
// empty name matches any controller, another must equal its where or its serial in full. A
// negative timeout counts as 0, and even then one look is made before the deadline can end the
// wait.
int32_t Library::waitDevice(const char *which, int32_t timeoutMs) {
    const std::string wanted = which ? which : "";
    // Fixed once, outside the loop, so that controllers which come but do not match cannot prolong
    // the wait.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    ArrivalWatch watch;  // before the look, so that no arrival slips between
    for (;;) {
        Notes notes;
        for (const auto &c : attachedControllers(&notes))
            if (wanted.empty() || c.where == wanted || c.serial == wanted) return 0;
        // Reached only when no match was seen, so a failed look does not hide a controller that
        // was found.
        if (!notes.lookFailure().empty()) return failLook("isp_wait_device", notes);
        if (!watch.wait(deadline))
            return fail(ISP_ERR_NO_DEVICE,
                        "isp_wait_device: " +
                            (wanted.empty() ? std::string("no controller appeared") : wanted + " did not appear") +
                            " within " + std::to_string(timeoutMs) + " ms");
    }
}

// Returns the length of the whole serial whatever the size of the buffer, so a caller can pass
// size 0 to learn it first, and can tell a cut copy by a result that does not fit its buffer.
int32_t Library::deviceSerial(const char *where, char *serial, int32_t size) {
    if (size < 0 || (size > 0 && !serial)) return error_.set(ISP_ERR_BAD_ARGUMENT, "isp_device_serial: no room given");
    if (!where || !*where) return error_.set(ISP_ERR_BAD_ARGUMENT, "isp_device_serial: no controller named");
    Notes notes;
    const auto whole = serialAt(where, &notes);
    if (!whole && !notes.lookFailure().empty()) return failLook("isp_device_serial", notes);
    if (!whole) return error_.set(ISP_ERR_NO_DEVICE, std::string("isp_device_serial: no controller at ") + where);
    if (size > 0) copyText(serial, static_cast<std::size_t>(size), *whole);
    return static_cast<int32_t>(whole->size());
}

// Compares what the caller last knew with what is attached now, and returns at once if they
// already differ, so a change between the caller's last list and this call is not lost. The result
// is the number now attached, which is 0 when the last controller went, and may exceed capacity.
int32_t Library::waitChange(const isp_device_entry *known, int32_t knownCount, isp_device_entry *attached,
                            int32_t capacity, int32_t timeoutMs) {
    if (knownCount < 0 || (knownCount > 0 && !known) || capacity < 0 || (capacity > 0 && !attached))
        return fail(ISP_ERR_BAD_ARGUMENT, "isp_wait_device_change: no room given");
    // Where and serial as the entries hold them, serials cut to their field.
    // The caller's fields are read within their size: one with no NUL in it
    // is taken whole, never read past.
    using Key = std::pair<std::string, std::string>;
    auto field = [](const char *text, std::size_t size) { return std::string(text, ::strnlen(text, size)); };
    std::vector<Key> before;
    for (int32_t i = 0; i < knownCount; ++i)
        before.emplace_back(field(known[i].where, sizeof known[i].where),
                            field(known[i].serial, sizeof known[i].serial));
    // Both sides are sorted, so the order of a look does not count as a change: known B, A equals
    // found A, B. Duplicates still count, as the vectors must match in length too.
    std::sort(before.begin(), before.end());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    ArrivalWatch watch(true);  // before the look, so that no change slips between
    for (;;) {
        Notes notes;
        std::vector<isp_device_entry> now;
        for (const auto &c : attachedControllers(&notes)) now.push_back(blankEntry(c));
        if (!notes.lookFailure().empty()) return failLook("isp_wait_device_change", notes);
        std::vector<Key> after;
        // Taken from the entries and not from the Attached: a serial too long for its field would
        // differ from the caller's cut copy and look like a change on every look.
        for (const auto &e : now) after.emplace_back(e.where, e.serial);
        std::sort(after.begin(), after.end());
        if (after != before) {
            // With a capacity of 0 nothing is copied, so attached may be null here.
            std::copy_n(now.begin(), std::min<std::size_t>(now.size(), static_cast<std::size_t>(capacity)), attached);
            return static_cast<int32_t>(now.size());
        }
        if (!watch.wait(deadline))
            return fail(ISP_ERR_NO_DEVICE, "isp_wait_device_change: no controller came or went within " +
                                               std::to_string(timeoutMs) + " ms");
    }
}

// The order matters. cancel() asks a running operation to stop, join() waits until the worker has
// let go of the session, and only then may abort() use it and reset() destroy it: the operation
// and its completion callback hold plain references to *session_. Without a session it still joins
// and disarms, so it can be called at any time.
int32_t Library::disconnect() {
    if (session_) session_->cancel();
    worker_.join();
    if (session_) session_->abort();
    session_.reset();
    startArmed_ = false;
    return 0;
}

// Each of the six outputs may be null and is then skipped. A refused file leaves all six
// untouched.
int32_t Library::load(const char *path, int32_t *out[6]) {
    std::vector<std::string> keyNotes;
    auto refused = region_.load(path, &keyNotes);
    // Passed on before the refusal is looked at, so the notes are there after a failed load as
    // well.
    setKeyNotes(keyNotes);
    if (refused) return fail(refused->code, "LoadFile: " + refused->text);
    const isp_image_info &info = region_.info();
    // The positions are the contract with the caller: out[0] receives the image size, out[5] the
    // format version.
    const int32_t values[6] = {info.image_size, info.first_address, info.last_address,
                               info.crc32,      info.page_count,    info.format_version};
    for (int i = 0; i < 6; ++i)
        if (out[i]) *out[i] = values[i];
    return 0;
}

int32_t Library::imageInfo(isp_image_info *out) {
    if (!out) return fail(ISP_ERR_BAD_ARGUMENT, "isp_get_image_info: null argument");
    if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, "isp_get_image_info: no firmware file loaded");
    *out = region_.info();
    return 0;
}

// Needs no firmware file: firmwareFits() has no objection while the region is empty. With a file
// loaded, the erase is refused if that file would not fit the controller.
int32_t Library::erase(int32_t first, int32_t count, int32_t flags) {
    if (flags != 0) return fail(ISP_ERR_BAD_ARGUMENT, "EraseByPage: flags must be 0");
    // Must come before the casts to 16 bits below, which would turn a page number of 65537 into 1.
    if (!ImageRegion::pagesInside(first, count))
        return fail(ISP_ERR_BAD_ARGUMENT, "EraseByPage: pages outside the application region");
    // Also passes without a session; launch() is what then reports that nothing is connected.
    if (!firmwareFits("EraseByPage")) return -1;
    return launch("EraseByPage", [first, count](Session &s, const Session::Progress &p) {
        return s.erase(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count), p);
    });
}

// Queues the write of a part of the loaded image. The range has to be page aligned and inside the
// application region before bytes() may cut it out.
int32_t Library::program(int32_t address, int32_t length) {
    if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, "PartialProgram: no firmware file loaded");
    if (!ImageRegion::bytesInside(address, length))
        return fail(ISP_ERR_BAD_ARGUMENT,
                    "PartialProgram: range is outside the application region or not page aligned");
    if (!firmwareFits("PartialProgram")) return -1;
    // The worker gets its own copy: a LoadFile meanwhile must not pull the data away.
    return launch("PartialProgram",
                  [address, data = region_.bytes(address, length)](Session &s, const Session::Progress &p) {
                      return s.program(static_cast<std::uint32_t>(address), data, p);
                  });
}

int32_t Library::verify(int32_t first, int32_t count, int32_t flags) {
    if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, "VerifyByPage: no firmware file loaded");
    if (flags != 0) return fail(ISP_ERR_BAD_ARGUMENT, "VerifyByPage: flags must be 0");
    if (!ImageRegion::pagesInside(first, count))
        return fail(ISP_ERR_BAD_ARGUMENT, "VerifyByPage: pages outside the application region");
    // session_ is tested because info_ outlives a disconnect and may still describe the previous
    // controller. Without a session the CRC path is taken, and launch() refuses there.
    if (session_ && info_.protocolVersion >= 2) {
        // Computed now and captured by value, so the operation compares with the image as it was
        // at this call even if another file is loaded while it runs.
        const Sha256 digest = region_.shaOfPages(first, count);
        return launch("VerifyByPage",
                      [first, count, digest, version = region_.version()](Session &s, const Session::Progress &p) {
                          return s.verifySha(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count),
                                             digest, version, p);
                      });
    }
    std::uint32_t crc = region_.crcOfPages(first, count);
    return launch("VerifyByPage", [first, count, crc](Session &s, const Session::Progress &p) {
        return s.verify(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count), crc, p);
    });
}

// Talks to the controller in the caller's thread, not through launch(). idleSession() makes sure
// that the worker is not using the session at the same time.
int32_t Library::executeFrom(int32_t target) {
    if (target != ISP_START_APPLICATION && target != ISP_START_BOOTLOADER)
        return fail(ISP_ERR_BAD_ARGUMENT, "ExecuteProgramFrom: unknown target " + std::to_string(target));
    if (!idleSession("ExecuteProgramFrom")) return -1;
    if (!session_->start(static_cast<std::uint8_t>(target)))
        return fail(session_->errorCode(), "ExecuteProgramFrom: " + session_->error());
    // Set only after the controller accepted the target. A later erase, program or verify disarms
    // it again, as does a connect or disconnect.
    startArmed_ = true;
    return 0;
}

int32_t Library::switchToUser() {
    if (!idleSession("SwitchToUserProgram")) return -1;
    if (!startArmed_) return fail(ISP_ERR_NOT_PREPARED, "SwitchToUserProgram: ExecuteProgramFrom has not succeeded");
    bool ok = session_->go();
    // Copied out first, because disconnect() destroys the session that holds the error.
    const Failure why{session_->errorCode(), session_->error()};
    disconnect();  // the device leaves its bootloader and detaches
    // The session is gone whether go() succeeded or not, so after a failure the caller has to
    // connect and arm again.
    return ok ? 0 : fail(why.code, "SwitchToUserProgram: " + why.text);
}

// Answers from what tryConnect() kept, without asking the controller again; app_valid therefore
// tells what the connect found, not the effect of a later erase.
int32_t Library::deviceInfo(isp_device_info *out) {
    if (!out) return fail(ISP_ERR_BAD_ARGUMENT, "isp_get_device_info: null argument");
    if (!session_) return fail(ISP_ERR_NOT_CONNECTED, "isp_get_device_info: not connected");
    *out = {};
    out->protocol_version = info_.protocolVersion;
    out->bootloader_version = info_.bootloaderVersion;
    out->page_size = info_.pageSize;
    out->app_pages = info_.appPages;
    out->flash_size = static_cast<int32_t>(info_.flashSize);
    out->app_valid = info_.appValid;
    out->emulated = session_->transport().emulated();
    copyText(out->where, sizeof out->where, session_->transport().where());
    copyText(out->serial, sizeof out->serial, serial_);
    return 0;
}

// Fills a local first and copies it at the end, so *out is unchanged after any failure.
int32_t Library::firmwareInfo(int32_t which, isp_firmware_info *out) {
    if (!out) return fail(ISP_ERR_BAD_ARGUMENT, "isp_get_firmware_info: null argument");
    proto::HeldVersion version;
    isp_firmware_info f{};
    if (which == ISP_FIRMWARE_HELD) {
        if (!session_) return fail(ISP_ERR_NOT_CONNECTED, "isp_get_firmware_info: not connected");
        // A protocol 1 controller does not tell its board, which is shown as says 0 and board -1.
        f.says = info_.protocolVersion >= 2;
        f.board = f.says ? info_.board : -1;
        version = info_.held;
    } else if (which == ISP_FIRMWARE_FILE) {
        if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, "isp_get_firmware_info: no firmware file loaded");
        f.says = 1;
        f.board = region_.board();
        version = region_.version();
    } else {
        return fail(ISP_ERR_BAD_ARGUMENT, "isp_get_firmware_info: unknown which " + std::to_string(which));
    }
    f.version_known = version.known;
    f.major = version.major;
    f.minor = version.minor;
    f.patch = version.patch;
    *out = f;
    return 0;
}

// The setting outlives a disconnect and a new file; reset() turns it off again.
int32_t Library::allowOlder(int32_t allow) {
    allowOlder_ = allow != 0;
    return 0;
}

int32_t Library::checkFirmware() {
    if (!session_) return fail(ISP_ERR_NOT_CONNECTED, "isp_check_firmware: not connected");
    if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, "isp_check_firmware: no firmware file loaded");
    return firmwareFits("isp_check_firmware") ? 0 : -1;
}

// False means that the failure has already been recorded under the name in call, so callers return
// -1 without adding one of their own.
bool Library::firmwareFits(const char *call) {
    // Protocol 1 controllers say neither; a call without a file has nothing to check.
    if (!session_ || region_.empty() || info_.protocolVersion < 2) return true;
    // The assurance is for calls that would have changed the flash; a mere check gives no reason
    // to wonder about it.
    const std::string untouched = std::string(call) == "isp_check_firmware" ? "" : ": nothing was erased or written";
    // Board 0 in the file matches any controller. A file for board 3 is refused on board 2, and
    // allowOlder_ does not lift that.
    if (region_.board() != 0 && region_.board() != info_.board) {
        fail(ISP_ERR_WRONG_BOARD, std::string(call) + ": the file is for board " + std::to_string(region_.board()) +
                                      ", this controller is board " + std::to_string(info_.board) + untouched);
        return false;
    }
    const auto &file = region_.version();
    // Refused only when both versions are known; if either is unknown there is nothing to compare
    // and the file passes.
    if (!allowOlder_ && file.known && info_.held.known && proto::olderThan(file, info_.held)) {
        fail(ISP_ERR_OLDER_FIRMWARE, std::string(call) + ": the file's version " + proto::versionText(file) +
                                         " is older than the " + proto::versionText(info_.held) +
                                         " this controller holds" + untouched +
                                         " (older firmware is refused unless allowed)");
        return false;
    }
    return true;
}

// disconnect() comes first because it waits for the worker: an operation still ending could
// otherwise write its failure and progress after they were cleared here.
int32_t Library::reset() {
    disconnect();
    allowOlder_ = false;
    region_.clear();
    error_.clear();
    operationError_.clear();
    worker_.setProgress(-1);
    return 0;
}

int32_t Library::failConnect(const char *call, const Notes &notes) {
    // Only a controller that failed gives a kind; with none, there was none to take.
    const int32_t kind = notes.kind() != ISP_ERR_NONE ? notes.kind() : ISP_ERR_NO_DEVICE;
    return fail(kind, std::string(call) + ": " + describeNotes(notes));
}

int32_t Library::failLook(const char *call, const Notes &notes) {
    return fail(ISP_ERR_SYSTEM, std::string(call) + ": cannot look for controllers: " + notes.lookFailure());
}

// Hands the progress through unchanged. A negative value also brings the worker's failure to the
// caller's error, which is how the caller learns why an operation failed. If none is recorded, as
// after reset(), error_ is left alone.
int32_t Library::reported(int32_t progress) {
    if (progress < 0) {
        Failure operation = operationError_.get();
        if (operation.code != ISP_ERR_NONE) error_.set(operation.code, std::move(operation.text));
    }
    return progress;
}

// The members change only once openChecked() has given a session, so a failed try leaves them as
// they were and connect() can go on to the next controller.
bool Library::tryConnect(const Attached &controller, Notes *notes) {
    proto::DeviceInfo info;
    auto session = openChecked(controller, info, notes);
    if (!session) return false;
    session_ = std::move(session);
    info_ = info;
    serial_ = controller.serial;
    startArmed_ = false;
    return true;
}

// The connected controller is described from its connection: a second
// handshake would be refused as "in use".
isp_device_entry Library::connectedEntry(const Attached &controller) const {
    isp_device_entry e = blankEntry(controller);
    e.bootloader_version = info_.bootloaderVersion;
    e.app_valid = info_.appValid;
    return e;
}

// On true the caller has the session to itself: no operation is running, and a finished worker has
// been joined, ready for another start. On false the failure is already recorded.
bool Library::idleSession(const char *call) {
    if (!session_ || worker_.running()) {
        if (!session_) fail(ISP_ERR_NOT_CONNECTED, std::string(call) + ": not connected");
        else fail(ISP_ERR_BUSY, std::string(call) + ": an operation is still running");
        return false;
    }
    worker_.join();
    return true;
}

// The completion callback writes to operationError_ and not error_, so it cannot overwrite the
// failure of a call the caller makes meanwhile. It keeps call as a bare pointer, so the name has
// to outlive the operation, as a string literal does.
int32_t Library::launch(const char *call, Worker::Operation op) {
    if (!idleSession(call)) return -1;
    startArmed_ = false;
    // Cleared before the start; afterwards it could wipe out the failure of an operation that
    // ended quickly.
    operationError_.clear();
    Session &session = *session_;
    worker_.start(session, std::move(op), [this, call, &session](bool ok) {
        if (!ok) operationError_.set(session.errorCode(), std::string(call) + ": " + session.error());
    });
    return 0;
}

}  // namespace isp
