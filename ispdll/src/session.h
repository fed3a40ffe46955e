#pragma once
// One session of the C API, the object behind an isp_session: one
// connection (a protocol Client) and one image, the long operations in a
// worker thread, its own failures, notes and allowances, and its
// controllers found through its Links (the machine's, or one link a
// program brought).
// The 1.x calls drive one of these, the default session; each isp_session
// is another. Sessions share nothing, so any number may run at once, each
// from its own thread.
//
// Failures: each call that fails on the caller's thread keeps its kind,
// call and reason in error_; the worker keeps an operation's failure in
// operationError_ and never writes error_. progress() and waitProgress()
// hand the operation's failure over to error_ when they report it (-1), as
// a call of the caller's that failed.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>

#include "ispdll.h"
#include "ispdll/src/calls.h"
#include "ispdll/src/client.h"
#include "ispdll/src/image_region.h"
#include "ispdll/src/last_error.h"
#include "ispdll/src/links.h"
#include "ispdll/src/look_notes.h"
#include "ispdll/src/worker.h"
#include "protocol/stage.h"
#include "trust/trust_store.h"

namespace isp {

class Session {
public:
    Session(Names names, std::unique_ptr<Links> links) : names_(names), links_(std::move(links)) {}
    ~Session() { reset(); }
    Session(const Session &) = delete;
    Session &operator=(const Session &) = delete;

    // The first attached controller that answers, in the documented order.
    int32_t connect();
    // The controller at where; with serial, only while the one answering
    // there has that serial (ISP_ERR_WRONG_SERIAL otherwise).
    int32_t connectTo(const char *where, const char *serial);
    int32_t list(isp_device_entry *entries, int32_t capacity);
    int32_t waitDevice(const char *which, int32_t timeoutMs);
    int32_t deviceSerial(const char *where, char *serial, int32_t size);
    int32_t waitChange(const isp_device_entry *known, int32_t knownCount, isp_device_entry *attached, int32_t capacity,
                       int32_t timeoutMs);
    int32_t disconnect();

    int32_t loadFile(const char *path, isp_image_info *out);
    int32_t loadImage(const void *bytes, std::size_t size, const char *name, isp_image_info *out);
    int32_t loadFd(int fd, const char *name, isp_image_info *out);
    int32_t imageInfo(isp_image_info *out);
    int32_t imageSha256(unsigned char *digest);
    int32_t fileFacts(isp_file_facts *out);

    int32_t erase(int32_t first, int32_t count, int32_t flags);
    int32_t program(int32_t address, int32_t length);
    int32_t verify(int32_t first, int32_t count, int32_t flags);
    int32_t progress() { return reported(worker_.progress()); }
    int32_t waitProgress(int32_t last, int32_t timeoutMs) { return reported(worker_.waitProgress(last, timeoutMs)); }

    int32_t executeFrom(int32_t target);
    int32_t switchToUser();

    int32_t deviceInfo(isp_device_info *out);
    int32_t firmwareInfo(int32_t which, isp_firmware_info *out);
    int32_t allowOlder(int32_t allow);
    // flashing: the check of a flash, which says that nothing was erased
    // or written when it refuses.
    int32_t checkFirmware(bool flashing = false);
    Failure lastError() const { return error_.get(); }
    std::string notes() const { return notes_.text(); }
    int32_t reset();

    // The whole flash of the controller at where, chosen by serial, with the
    // image held: its stages in their one order, each through the call of
    // its own above (the 1.x calls' very steps), told through callbacks.
    int32_t flash(const char *where, const char *serial, const isp_flash_options *options,
                  const isp_flash_callbacks *callbacks, isp_flash_outcome *outcome);
    // The image checked against the keys of store, not the key folders (a
    // program that brings its keys along, as the browser's page does).
    int32_t loadImage(std::span<const std::uint8_t> bytes, const char *name, const trust::Store &store,
                      isp_image_info *out);
    // Told the progress of an operation that runs within the call that
    // started it (over a link that keeps to its thread); {} ends that.
    void followProgress(std::function<void(int32_t)> follow) { follow_ = std::move(follow); }

private:
    int32_t fail(int32_t code, Call call, std::string text) { return error_.set(code, call, std::move(text)); }
    // A connect that found no controller to take, as call's failure.
    int32_t failConnect(Call call, const Notes &notes);
    // A look for controllers that could not be made whole: ISP_ERR_SYSTEM.
    int32_t failLook(Call call, const Notes &notes);
    // Keeps what a load accepted, or names why not; out gets the image's facts.
    int32_t loaded(Call call, std::optional<Failure> refused, const std::vector<std::string> &keyNotes,
                   isp_image_info *out);
    // progress, having made the operation's failure the last one if it is -1.
    int32_t reported(int32_t progress);
    bool tryConnect(const Attached &controller, const std::string *serial, Notes *notes);
    isp_device_entry connectedEntry(const Attached &controller) const;
    bool idleSession(Call call);
    // Refuses, before the flash is touched, a loaded file for another board
    // or older than the application the controller holds (unless allowed).
    bool firmwareFits(Call call, bool touching);
    int32_t launch(Call call, Worker::Operation op, std::function<void()> passed = {});
    // What the controller said at the connect, as later verifies updated it.
    proto::DeviceInfo controller() const;

    const Names names_;
    const std::unique_ptr<Links> links_;
    LookNotes notes_;
    LastError error_;           // the caller's
    LastError operationError_;  // the worker's
    std::unique_ptr<Client> client_;
    mutable std::mutex infoMutex_;  // info_ is updated by the worker
    proto::DeviceInfo info_;
    std::string serial_;
    bool startArmed_ = false;
    bool allowOlder_ = false;
    std::function<void(int32_t)> follow_;
    ImageRegion region_;
    Worker worker_;
};

}  // namespace isp
