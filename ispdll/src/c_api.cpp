// The C API's calls that find controllers on this machine: the 1.x calls,
// which hand over to the default session, and isp_session_open(). The
// calls on a session it is given are in session_calls.cpp.
#include "ispdll.h"

#include <new>
#include <string>

#include "protocol/device.h"
#include "protocol/mtp_file.h"
#include "ispdll/src/handle.h"

// Gives the 1.x calls a plain C face over one Session, which classic() builds on first use; they
// share that session's state, so a failure in one call is what isp_last_error() reports
// afterwards. Most functions only forward their arguments. The rest adapt results to C: optional
// outputs, strings kept per thread, and error kinds narrowed to the 1.x set. isp_session_open()
// stays apart from the shared session and makes a new one at each call. The assertions stop the
// build when a constant in the public header no longer equals the one used inside.
static_assert(ISP_PAGE_SIZE == isp::device::kPageSize);
static_assert(ISP_APP_PAGES == isp::device::kAppPages);
static_assert(ISP_APP_SIZE == isp::device::kAppSize);
static_assert(ISP_START_BOOTLOADER == isp::device::kStartBootloader);
static_assert(ISP_START_APPLICATION == isp::device::kStartApplication);
static_assert(ISP_MAX_SIGNERS == isp::mtp::kMaxSignatures);
static_assert(ISP_KEY_ID_SIZE == isp::mtp::kKeyIdSize);
using isp::flash::Stage;
// Stages are matched by number, so reordering or renumbering Stage breaks the build here instead
// of telling C callers of a different stage.
static_assert(ISP_STAGE_NONE == int(Stage::None) && ISP_STAGE_CONNECT == int(Stage::Connect) &&
              ISP_STAGE_CHECK == int(Stage::Check) && ISP_STAGE_ERASE == int(Stage::Erase) &&
              ISP_STAGE_PROGRAM == int(Stage::Program) && ISP_STAGE_VERIFY == int(Stage::Verify) &&
              ISP_STAGE_START == int(Stage::Start) && ISP_STAGE_LOAD == int(Stage::Load));

namespace {

// The one state of the 1.x calls; the only global of the library.
isp::Session &classic() {
    // Constructed by the first 1.x call rather than when the library is loaded. The language
    // guarantees a single construction even if several threads make that first call together.
    static isp::Session instance(isp::Names::Classic, isp::attachedLinks());
    return instance;
}

// The 1.x calls keep the kinds they always gave.
int32_t classicKind(int32_t code) { return code == ISP_ERR_NOT_VERIFIED ? ISP_ERR_REFUSED : code; }

}  // namespace

extern "C" {

int32_t ConnectToBootloader(void) { return classic().connect(); }
int32_t DisConnectBootloader(void) { return classic().disconnect(); }

int32_t LoadFile(const char *path, int32_t *imageSize, int32_t *firstAddress, int32_t *lastAddress, int32_t *crc32,
                 int32_t *pageCount, int32_t *formatVersion) {
    // Details land in a local first, so the caller's variables stay untouched when loading fails.
    // Whatever nonzero value loadFile() gives, the caller gets -1.
    isp_image_info info{};
    if (classic().loadFile(path, &info) != 0) return -1;
    const std::pair<int32_t *, int32_t> out[6] = {
        {imageSize, info.image_size}, {firstAddress, info.first_address}, {lastAddress, info.last_address},
        {crc32, info.crc32},          {pageCount, info.page_count},       {formatVersion, info.format_version}};
    // Each output is optional: a null pointer is skipped and the others are still filled.
    for (const auto &[to, value] : out)
        if (to) *to = value;
    return 0;
}

int32_t EraseByPage(int32_t startPage, int32_t pageCount, int32_t flags) {
    return classic().erase(startPage, pageCount, flags);
}
int32_t PartialProgram(int32_t startAddress, int32_t length) { return classic().program(startAddress, length); }
int32_t VerifyByPage(int32_t startPage, int32_t pageCount, int32_t flags) {
    return classic().verify(startPage, pageCount, flags);
}
int32_t GetTransProgress(void) { return classic().progress(); }
int32_t isp_wait_progress(int32_t last, int32_t timeout_ms) { return classic().waitProgress(last, timeout_ms); }
int32_t ExecuteProgramFrom(int32_t target) { return classic().executeFrom(target); }
int32_t SwitchToUserProgram(void) { return classic().switchToUser(); }

const char *isp_last_error(void) {
    // The copy keeps the returned pointer usable after the session's error changes. It lasts until
    // the same thread calls isp_last_error() again or ends; a call from another thread fills that
    // thread's own copy.
    thread_local std::string copy;
    copy = classic().lastError().sentence(isp::Names::Classic);
    return copy.c_str();
}

// The kind is translated on the way out: ISP_ERR_NOT_VERIFIED is reported as ISP_ERR_REFUSED, and
// other codes pass unchanged.
int32_t isp_last_error_code(void) { return classicKind(classic().lastError().code); }

int32_t isp_get_device_info(struct isp_device_info *info) { return classic().deviceInfo(info); }
int32_t isp_get_image_info(struct isp_image_info *info) { return classic().imageInfo(info); }
int32_t isp_reset(void) { return classic().reset(); }
int32_t isp_list_devices(struct isp_device_entry *entries, int32_t capacity) {
    return classic().list(entries, capacity);
}
// The null second argument means that no serial number is chosen along with the place.
int32_t isp_connect_device(const char *where) { return classic().connectTo(where, nullptr); }
int32_t isp_wait_device(const char *which, int32_t timeout_ms) { return classic().waitDevice(which, timeout_ms); }
int32_t isp_device_serial(const char *where, char *serial, int32_t size) {
    return classic().deviceSerial(where, serial, size);
}

const char *isp_last_notes(void) {
    // A string separate from the one in isp_last_error(), so fetching the notes does not
    // invalidate an error text the same thread still holds.
    thread_local std::string copy;
    copy = classic().notes();
    return copy.c_str();
}
int32_t isp_wait_device_change(const struct isp_device_entry *known, int32_t known_count,
                               struct isp_device_entry *attached, int32_t capacity, int32_t timeout_ms) {
    return classic().waitChange(known, known_count, attached, capacity, timeout_ms);
}

int32_t isp_get_firmware_info(int32_t which, struct isp_firmware_info *info) {
    return classic().firmwareInfo(which, info);
}
int32_t isp_allow_older(int32_t allow) { return classic().allowOlder(allow); }
int32_t isp_check_firmware(void) { return classic().checkFirmware(); }

// ---- Sessions ----

isp_session *isp_session_open(void) {
    // A C caller cannot catch a C++ exception, so running out of memory becomes a null result.
    try {
        return new isp_session(isp::attachedLinks());
    } catch (const std::bad_alloc &) {
        return nullptr;
    }
}

}  // extern "C"
