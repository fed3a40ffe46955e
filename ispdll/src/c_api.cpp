// The C API: each call hands over to the process's one Library.
#include "ispdll.h"

#include <string>

#include "protocol/device.h"
#include "ispdll/src/library.h"

static_assert(ISP_PAGE_SIZE == isp::device::kPageSize);
static_assert(ISP_APP_PAGES == isp::device::kAppPages);
static_assert(ISP_APP_SIZE == isp::device::kAppSize);
static_assert(ISP_START_BOOTLOADER == isp::device::kStartBootloader);
static_assert(ISP_START_APPLICATION == isp::device::kStartApplication);

namespace {

isp::Library &library() {
    static isp::Library instance;
    return instance;
}

}  // namespace

extern "C" {

int32_t ConnectToBootloader(void) { return library().connect(); }
int32_t DisConnectBootloader(void) { return library().disconnect(); }

int32_t LoadFile(const char *path, int32_t *imageSize, int32_t *firstAddress, int32_t *lastAddress, int32_t *crc32,
                 int32_t *pageCount, int32_t *formatVersion) {
    int32_t *out[6] = {imageSize, firstAddress, lastAddress, crc32, pageCount, formatVersion};
    return library().load(path, out);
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
    copy = library().lastError().text;
    return copy.c_str();
}

int32_t isp_last_error_code(void) { return library().lastError().code; }
const char *isp_error_name(int32_t code) { return isp::errorName(code); }

int32_t isp_get_device_info(struct isp_device_info *info) { return library().deviceInfo(info); }
int32_t isp_get_image_info(struct isp_image_info *info) { return library().imageInfo(info); }
int32_t isp_reset(void) { return library().reset(); }
int32_t isp_list_devices(struct isp_device_entry *entries, int32_t capacity) {
    return library().list(entries, capacity);
}
int32_t isp_connect_device(const char *where) { return library().connectTo(where); }
int32_t isp_wait_device(const char *which, int32_t timeout_ms) { return library().waitDevice(which, timeout_ms); }
int32_t isp_device_serial(const char *where, char *serial, int32_t size) {
    return library().deviceSerial(where, serial, size);
}

const char *isp_last_notes(void) {
    thread_local std::string copy;
    copy = isp::lookNotes();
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

}  // extern "C"
