// The isp_session_* calls on the session they are given, whatever its
// links are, the names of kinds and stages, and the sessions over a
// program's own link (ispdll_transport.h).
#include "ispdll.h"

#include <new>
#include <string>

#include "ispdll/src/handle.h"
#include "ispdll_transport.h"

extern "C" {

// delete runs the Session destructor, which calls reset(). Null is allowed here, because delete on
// a null pointer does nothing. The texts last handed out by the three string calls below live in
// the handle, so their pointers end with it.
void isp_session_close(isp_session *s) { delete s; }

// Here and in the calls below s is dereferenced without a test, so it must be an open handle, not
// null. Failures come back as the session's own return value, and their reason stays in the
// session until it is asked for.
int32_t isp_session_connect_to_bootloader(isp_session *s) { return s->session.connect(); }
int32_t isp_session_connect_device(isp_session *s, const char *where, const char *serial) {
    return s->session.connectTo(where, serial);
}
int32_t isp_session_disconnect_bootloader(isp_session *s) { return s->session.disconnect(); }

int32_t isp_session_load_file(isp_session *s, const char *path, struct isp_image_info *info) {
    return s->session.loadFile(path, info);
}
int32_t isp_session_load_image(isp_session *s, const void *bytes, size_t size, const char *name,
                               struct isp_image_info *info) {
    return s->session.loadImage(bytes, size, name, info);
}
int32_t isp_session_load_fd(isp_session *s, int fd, const char *name, struct isp_image_info *info) {
    return s->session.loadFd(fd, name, info);
}
int32_t isp_session_get_image_sha256(isp_session *s, unsigned char digest[32]) {
    // The 32 in the parameter is documentation to the language, which sees a plain pointer. The
    // session copies the whole digest, so the caller must really have 32 bytes there.
    return s->session.imageSha256(digest);
}
int32_t isp_session_get_file_facts(isp_session *s, struct isp_file_facts *facts) {
    return s->session.fileFacts(facts);
}

int32_t isp_session_erase_by_page(isp_session *s, int32_t startPage, int32_t pageCount, int32_t flags) {
    return s->session.erase(startPage, pageCount, flags);
}
int32_t isp_session_partial_program(isp_session *s, int32_t startAddress, int32_t length) {
    return s->session.program(startAddress, length);
}
int32_t isp_session_verify_by_page(isp_session *s, int32_t startPage, int32_t pageCount, int32_t flags) {
    return s->session.verify(startPage, pageCount, flags);
}
int32_t isp_session_get_trans_progress(isp_session *s) { return s->session.progress(); }
int32_t isp_session_wait_progress(isp_session *s, int32_t last, int32_t timeout_ms) {
    return s->session.waitProgress(last, timeout_ms);
}
int32_t isp_session_execute_program_from(isp_session *s, int32_t target) { return s->session.executeFrom(target); }
int32_t isp_session_switch_to_user_program(isp_session *s) { return s->session.switchToUser(); }

const char *isp_session_last_error(isp_session *s) {
    // lastError() returns a temporary, so the sentence is kept in the handle to give the pointer
    // something to point at. It stays good until the next isp_session_last_error on this session,
    // or its close. Reason and notes have strings of their own, so fetching one leaves the
    // pointers to the others valid.
    s->error = s->session.lastError().sentence(isp::Names::Session);
    return s->error.c_str();
}
const char *isp_session_last_reason(isp_session *s) {
    // The bare reason, without the wording that sentence() builds around it for the call above.
    s->reason = s->session.lastError().text;
    return s->reason.c_str();
}
int32_t isp_session_last_error_code(isp_session *s) { return s->session.lastError().code; }
const char *isp_session_last_notes(isp_session *s) {
    s->notes = s->session.notes();
    return s->notes.c_str();
}

int32_t isp_session_get_device_info(isp_session *s, struct isp_device_info *info) {
    return s->session.deviceInfo(info);
}
int32_t isp_session_get_image_info(isp_session *s, struct isp_image_info *info) { return s->session.imageInfo(info); }
int32_t isp_session_get_firmware_info(isp_session *s, int32_t which, struct isp_firmware_info *info) {
    return s->session.firmwareInfo(which, info);
}
int32_t isp_session_allow_older(isp_session *s, int32_t allow) { return s->session.allowOlder(allow); }
// flashing keeps its default, false: outside a flash a refusal has no need to say that nothing was
// erased or written.
int32_t isp_session_check_firmware(isp_session *s) { return s->session.checkFirmware(); }
int32_t isp_session_reset(isp_session *s) { return s->session.reset(); }

int32_t isp_session_list_devices(isp_session *s, struct isp_device_entry *entries, int32_t capacity) {
    return s->session.list(entries, capacity);
}
int32_t isp_session_wait_device(isp_session *s, const char *which, int32_t timeout_ms) {
    return s->session.waitDevice(which, timeout_ms);
}
int32_t isp_session_device_serial(isp_session *s, const char *where, char *serial, int32_t size) {
    return s->session.deviceSerial(where, serial, size);
}
int32_t isp_session_wait_device_change(isp_session *s, const struct isp_device_entry *known, int32_t known_count,
                                       struct isp_device_entry *attached, int32_t capacity, int32_t timeout_ms) {
    return s->session.waitChange(known, known_count, attached, capacity, timeout_ms);
}

// ---- Names, and a whole flash ----

const char *isp_error_name(int32_t code) { return isp::errorName(code); }

const char *isp_stage_name(int32_t stage) {
    // stageOf() gives an empty result for a number that is no stage. The caller then gets "",
    // never null from that branch, and can print it without a test.
    const auto s = isp::flash::stageOf(stage);
    return s ? isp::flash::stageName(*s) : "";
}

int32_t isp_session_flash(isp_session *s, const char *where, const char *serial,
                          const struct isp_flash_options *options, const struct isp_flash_callbacks *callbacks,
                          struct isp_flash_outcome *outcome) {
    return s->session.flash(where, serial, options, callbacks, outcome);
}

}  // extern "C"

namespace isp {

isp_session *openSessionOver(std::unique_ptr<Transport> link) {
    // The link is owned from here on, by this function and then by the session built over it. A
    // null link gives no session at all.
    if (!link) return nullptr;
    // With nothrow a handle that cannot be allocated also comes back as nullptr, so callers have
    // one result to test for both cases. The handle returned is released with isp_session_close.
    return new (std::nothrow) isp_session(givenLink(std::move(link)));
}

int32_t loadImageTrusting(isp_session *s, std::span<const std::uint8_t> file, const char *name,
                          const trust::Store &keys, isp_image_info *info) {
    // The Store argument picks the overload that checks against these keys. info may be null when
    // the facts are not wanted.
    return s->session.loadImage(file, name, keys, info);
}

}  // namespace isp
