// The C API: the 1.x calls hand over to the default session, the
// isp_session_* calls to the session they are given.
#include "ispdll.h"

#include <new>
#include <string>

#include "protocol/device.h"
#include "protocol/mtp_file.h"
#include "ispdll/src/library.h"

static_assert(ISP_PAGE_SIZE == isp::device::kPageSize);
static_assert(ISP_APP_PAGES == isp::device::kAppPages);
static_assert(ISP_APP_SIZE == isp::device::kAppSize);
static_assert(ISP_START_BOOTLOADER == isp::device::kStartBootloader);
static_assert(ISP_START_APPLICATION == isp::device::kStartApplication);
static_assert(ISP_MAX_SIGNERS == isp::mtp::kMaxSignatures);
static_assert(ISP_KEY_ID_SIZE == isp::mtp::kKeyIdSize);
using isp::flash::Stage;
static_assert(ISP_STAGE_NONE == int(Stage::None) && ISP_STAGE_CONNECT == int(Stage::Connect) &&
              ISP_STAGE_CHECK == int(Stage::Check) && ISP_STAGE_ERASE == int(Stage::Erase) &&
              ISP_STAGE_PROGRAM == int(Stage::Program) && ISP_STAGE_VERIFY == int(Stage::Verify) &&
              ISP_STAGE_START == int(Stage::Start) && ISP_STAGE_LOAD == int(Stage::Load));

// A session and the copies of the texts it handed out, which stay valid
// until the next call that hands out the same text.
struct isp_session {
    isp::Library library{isp::Names::Session};
    std::string error, reason, notes;
};

namespace {

// The one state of the 1.x calls; the only global of the library.
isp::Library &library() {
    static isp::Library instance(isp::Names::Classic);
    return instance;
}

// The 1.x calls keep the kinds they always gave.
int32_t classicKind(int32_t code) { return code == ISP_ERR_NOT_VERIFIED ? ISP_ERR_REFUSED : code; }

}  // namespace

extern "C" {

int32_t ConnectToBootloader(void) { return library().connect(); }
int32_t DisConnectBootloader(void) { return library().disconnect(); }

int32_t LoadFile(const char *path, int32_t *imageSize, int32_t *firstAddress, int32_t *lastAddress, int32_t *crc32,
                 int32_t *pageCount, int32_t *formatVersion) {
    isp_image_info info{};
    if (library().loadFile(path, &info) != 0) return -1;
    const std::pair<int32_t *, int32_t> out[6] = {
        {imageSize, info.image_size}, {firstAddress, info.first_address}, {lastAddress, info.last_address},
        {crc32, info.crc32},          {pageCount, info.page_count},       {formatVersion, info.format_version}};
    for (const auto &[to, value] : out)
        if (to) *to = value;
    return 0;
}

int32_t EraseByPage(int32_t startPage, int32_t pageCount, int32_t flags) {
    return library().erase(startPage, pageCount, flags);
}
int32_t PartialProgram(int32_t startAddress, int32_t length) { return library().program(startAddress, length); }
int32_t VerifyByPage(int32_t startPage, int32_t pageCount, int32_t flags) {
    return library().verify(startPage, pageCount, flags);
}
int32_t GetTransProgress(void) { return library().progress(); }
int32_t isp_wait_progress(int32_t last, int32_t timeout_ms) { return library().waitProgress(last, timeout_ms); }
int32_t ExecuteProgramFrom(int32_t target) { return library().executeFrom(target); }
int32_t SwitchToUserProgram(void) { return library().switchToUser(); }

const char *isp_last_error(void) {
    thread_local std::string copy;
    copy = library().lastError().sentence(isp::Names::Classic);
    return copy.c_str();
}

int32_t isp_last_error_code(void) { return classicKind(library().lastError().code); }
const char *isp_error_name(int32_t code) { return isp::errorName(code); }

int32_t isp_get_device_info(struct isp_device_info *info) { return library().deviceInfo(info); }
int32_t isp_get_image_info(struct isp_image_info *info) { return library().imageInfo(info); }
int32_t isp_reset(void) { return library().reset(); }
int32_t isp_list_devices(struct isp_device_entry *entries, int32_t capacity) {
    return library().list(entries, capacity);
}
int32_t isp_connect_device(const char *where) { return library().connectTo(where, nullptr); }
int32_t isp_wait_device(const char *which, int32_t timeout_ms) { return library().waitDevice(which, timeout_ms); }
int32_t isp_device_serial(const char *where, char *serial, int32_t size) {
    return library().deviceSerial(where, serial, size);
}

const char *isp_last_notes(void) {
    thread_local std::string copy;
    copy = library().notes();
    return copy.c_str();
}
int32_t isp_wait_device_change(const struct isp_device_entry *known, int32_t known_count,
                               struct isp_device_entry *attached, int32_t capacity, int32_t timeout_ms) {
    return library().waitChange(known, known_count, attached, capacity, timeout_ms);
}

int32_t isp_get_firmware_info(int32_t which, struct isp_firmware_info *info) {
    return library().firmwareInfo(which, info);
}
int32_t isp_allow_older(int32_t allow) { return library().allowOlder(allow); }
int32_t isp_check_firmware(void) { return library().checkFirmware(); }

// ---- Sessions ----

isp_session *isp_session_open(void) { return new (std::nothrow) isp_session; }
void isp_session_close(isp_session *s) { delete s; }

int32_t isp_session_connect_to_bootloader(isp_session *s) { return s->library.connect(); }
int32_t isp_session_connect_device(isp_session *s, const char *where, const char *serial) {
    return s->library.connectTo(where, serial);
}
int32_t isp_session_disconnect_bootloader(isp_session *s) { return s->library.disconnect(); }

int32_t isp_session_load_file(isp_session *s, const char *path, struct isp_image_info *info) {
    return s->library.loadFile(path, info);
}
int32_t isp_session_load_image(isp_session *s, const void *bytes, size_t size, const char *name,
                               struct isp_image_info *info) {
    return s->library.loadImage(bytes, size, name, info);
}
int32_t isp_session_load_fd(isp_session *s, int fd, const char *name, struct isp_image_info *info) {
    return s->library.loadFd(fd, name, info);
}
int32_t isp_session_get_image_sha256(isp_session *s, unsigned char digest[32]) {
    return s->library.imageSha256(digest);
}
int32_t isp_session_get_file_facts(isp_session *s, struct isp_file_facts *facts) {
    return s->library.fileFacts(facts);
}

int32_t isp_session_erase_by_page(isp_session *s, int32_t startPage, int32_t pageCount, int32_t flags) {
    return s->library.erase(startPage, pageCount, flags);
}
int32_t isp_session_partial_program(isp_session *s, int32_t startAddress, int32_t length) {
    return s->library.program(startAddress, length);
}
int32_t isp_session_verify_by_page(isp_session *s, int32_t startPage, int32_t pageCount, int32_t flags) {
    return s->library.verify(startPage, pageCount, flags);
}
int32_t isp_session_get_trans_progress(isp_session *s) { return s->library.progress(); }
int32_t isp_session_wait_progress(isp_session *s, int32_t last, int32_t timeout_ms) {
    return s->library.waitProgress(last, timeout_ms);
}
int32_t isp_session_execute_program_from(isp_session *s, int32_t target) { return s->library.executeFrom(target); }
int32_t isp_session_switch_to_user_program(isp_session *s) { return s->library.switchToUser(); }

const char *isp_session_last_error(isp_session *s) {
    s->error = s->library.lastError().sentence(isp::Names::Session);
    return s->error.c_str();
}
const char *isp_session_last_reason(isp_session *s) {
    s->reason = s->library.lastError().text;
    return s->reason.c_str();
}
int32_t isp_session_last_error_code(isp_session *s) { return s->library.lastError().code; }
const char *isp_session_last_notes(isp_session *s) {
    s->notes = s->library.notes();
    return s->notes.c_str();
}

int32_t isp_session_get_device_info(isp_session *s, struct isp_device_info *info) {
    return s->library.deviceInfo(info);
}
int32_t isp_session_get_image_info(isp_session *s, struct isp_image_info *info) { return s->library.imageInfo(info); }
int32_t isp_session_get_firmware_info(isp_session *s, int32_t which, struct isp_firmware_info *info) {
    return s->library.firmwareInfo(which, info);
}
int32_t isp_session_allow_older(isp_session *s, int32_t allow) { return s->library.allowOlder(allow); }
int32_t isp_session_check_firmware(isp_session *s) { return s->library.checkFirmware(); }
int32_t isp_session_reset(isp_session *s) { return s->library.reset(); }

int32_t isp_session_list_devices(isp_session *s, struct isp_device_entry *entries, int32_t capacity) {
    return s->library.list(entries, capacity);
}
int32_t isp_session_wait_device(isp_session *s, const char *which, int32_t timeout_ms) {
    return s->library.waitDevice(which, timeout_ms);
}
int32_t isp_session_device_serial(isp_session *s, const char *where, char *serial, int32_t size) {
    return s->library.deviceSerial(where, serial, size);
}
int32_t isp_session_wait_device_change(isp_session *s, const struct isp_device_entry *known, int32_t known_count,
                                       struct isp_device_entry *attached, int32_t capacity, int32_t timeout_ms) {
    return s->library.waitChange(known, known_count, attached, capacity, timeout_ms);
}

// ---- A whole flash ----

const char *isp_stage_name(int32_t stage) {
    const auto s = isp::flash::stageOf(stage);
    return s ? isp::flash::stageName(*s) : "";
}

int32_t isp_session_flash(isp_session *s, const char *where, const char *serial,
                          const struct isp_flash_options *options, const struct isp_flash_callbacks *callbacks,
                          struct isp_flash_outcome *outcome) {
    return s->library.flash(where, serial, options, callbacks, outcome);
}

}  // extern "C"
