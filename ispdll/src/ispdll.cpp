// The C API: one connection and one image per process, and a worker thread
// for the long operations.
#include "ispdll.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "arrival_watch.h"
#include "controllers.h"
#include "crc32.h"
#include "mtp_file.h"
#include "session.h"

namespace {

using isp::Session;
namespace proto = isp::proto;

// Holds the connection, the loaded image and one worker thread. Erase, program and verify check
// their arguments and go through launch(), which returns at once; the caller then follows the
// progress until it reads 100 or -1. idleSession() keeps other uses of the session away while the
// worker has it. The error is guarded by mutex_ and the progress and running_ are atomic; the
// other members have no lock, so calls that change them must come one at a time.
class Library {
public:
    // The worker uses this object, and destroying a std::thread that was not joined would end the
    // process.
    ~Library() { reset(); }

    // The first attached controller that answers, in the documented order.
    int32_t connect() {
        // The old connection is given up first, even if no new one can be made.
        disconnect();
        std::string notes;
        // The notes grow over all attempts and become the error text only if no controller could
        // be connected; a success drops them.
        for (const auto &controller : isp::attachedControllers(&notes))
            if (tryConnect(controller, &notes)) return 0;
        return fail("ConnectToBootloader: " + describeNotes(notes));
    }

    int32_t connectTo(const char *where) {
        disconnect();
        if (!where || !*where) return fail("isp_connect_device: no controller named");
        std::string notes;
        // Only the named place is tried: a failure there is returned at once, with no turn to
        // another controller.
        for (const auto &controller : isp::attachedControllers(&notes))
            if (controller.where == where)
                return tryConnect(controller, &notes) ? 0 : fail("isp_connect_device: " + describeNotes(notes));
        return fail(std::string("isp_connect_device: no controller at ") + where);
    }

    int32_t list(struct isp_device_entry *entries, int32_t capacity) {
        // Capacity 0 with null entries is allowed and asks for the number alone.
        if (capacity < 0 || (capacity > 0 && !entries)) return fail("isp_list_devices: no room given");
        std::string notes;
        auto attached = isp::attachedControllers(&notes);
        for (std::size_t i = 0; i < attached.size() && i < static_cast<std::size_t>(capacity); ++i)
            entries[i] = describe(attached[i]);
        // This is the number attached, not the number written: with 3 attached and room for 2, two
        // entries are filled and 3 is returned, so the caller can ask again with more room.
        return static_cast<int32_t>(attached.size());
    }

    int32_t waitDevice(const char *which, int32_t timeoutMs) {
        const std::string wanted = which ? which : "";
        // A negative timeout counts as 0, yet the loop looks once before it waits, so a controller
        // already attached is still found. The deadline is set once, so being woken for other
        // controllers does not prolong the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
        isp::ArrivalWatch watch;  // before the look, so that no arrival slips between
        for (;;) {
            std::string notes;
            // Only the list is searched, by place or by serial; success opens nothing and leaves
            // the current connection alone.
            for (const auto &c : isp::attachedControllers(&notes))
                if (wanted.empty() || c.where == wanted || c.serial == wanted) return 0;
            if (!watch.wait(deadline))
                return fail("isp_wait_device: " + (wanted.empty() ? std::string("no controller") : wanted) +
                            " did not appear within " + std::to_string(timeoutMs) + " ms");
        }
    }

    int32_t disconnect() {
        // The order matters: ask the running operation to stop, wait until the worker is done with
        // the session, and only then abort and destroy it. Destroying it sooner would leave the
        // worker with a dangling reference.
        if (session_) session_->cancel();
        if (worker_.joinable()) worker_.join();
        if (session_) session_->abort();
        session_.reset();
        // An armed start belongs to the connection it was made on.
        startArmed_ = false;
        return 0;
    }

    int32_t load(const char *path, int32_t *out[6]) {
        auto result = isp::mtp::load(path);
        // Returns before any member is changed, so a failed load keeps the earlier image usable.
        if (auto *why = std::get_if<std::string>(&result)) return fail(std::string("LoadFile: ") + why->c_str());
        auto &image = std::get<isp::mtp::Image>(result);
        imageInfo_ = {static_cast<int32_t>(image.data.size()), static_cast<int32_t>(image.loadAddress),
                      static_cast<int32_t>(image.lastAddress()), static_cast<int32_t>(image.crc),
                      static_cast<int32_t>(image.pageCount()), static_cast<int32_t>(image.formatVersion)};
        const int32_t values[6] = {imageInfo_.image_size, imageInfo_.first_address, imageInfo_.last_address,
                                   imageInfo_.crc32,      imageInfo_.page_count,    imageInfo_.format_version};
        for (int i = 0; i < 6; ++i)
            if (out[i]) *out[i] = values[i];
        // Bytes of the region that the image does not cover read as erased flash, and nothing of
        // an earlier image is left. A region_ that is not empty is also what the other methods
        // take as a sign that a file is loaded.
        region_.assign(proto::kAppSize, 0xFF);
        std::copy(image.data.begin(), image.data.end(), region_.begin() + image.loadAddress);
        return 0;
    }

    int32_t imageInfo(struct isp_image_info *out) {
        if (!out) return fail("isp_get_image_info: null argument");
        if (region_.empty()) return fail("isp_get_image_info: no firmware file loaded");
        *out = imageInfo_;
        return 0;
    }

    int32_t erase(int32_t first, int32_t count, int32_t flags) {
        if (flags != 0) return fail("EraseByPage: flags must be 0");
        // Checked before the casts to 16 bits below, which would turn a wrong number into a
        // plausible one: 65537 would become page 1. Unlike program and verify, an erase needs no
        // loaded file.
        if (!pagesInRegion(first, count)) return fail("EraseByPage: pages outside the application region");
        return launch("EraseByPage", [first, count](Session &s, const Session::Progress &p) {
            return s.erase(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count), p);
        });
    }

    int32_t program(int32_t address, int32_t length) {
        if (region_.empty()) return fail("PartialProgram: no firmware file loaded");
        // Both the start and the length must be whole pages. length is known to be positive by the
        // last test, so the subtraction cannot overflow.
        if (address < 0 || length <= 0 || address % proto::kPageSize || length % proto::kPageSize ||
            address > static_cast<int32_t>(proto::kAppSize) - length)
            return fail("PartialProgram: range is outside the application region or not page aligned");
        // The worker gets its own copy: a LoadFile meanwhile must not pull the data away.
        std::vector<std::uint8_t> data(region_.begin() + address, region_.begin() + address + length);
        return launch("PartialProgram", [address, data = std::move(data)](Session &s, const Session::Progress &p) {
            return s.program(static_cast<std::uint32_t>(address), data, p);
        });
    }

    int32_t verify(int32_t first, int32_t count, int32_t flags) {
        if (region_.empty()) return fail("VerifyByPage: no firmware file loaded");
        if (flags != 0) return fail("VerifyByPage: flags must be 0");
        if (!pagesInRegion(first, count)) return fail("VerifyByPage: pages outside the application region");
        // Computed before the worker starts, so a LoadFile during the verify does not change what
        // the device is compared with. The 0xFF around the image counts too.
        std::uint32_t crc = isp::crc32(std::span(region_).subspan(first * proto::kPageSize, count * proto::kPageSize));
        return launch("VerifyByPage", [first, count, crc](Session &s, const Session::Progress &p) {
            return s.verify(static_cast<std::uint16_t>(first), static_cast<std::uint16_t>(count), crc, p);
        });
    }

    // Reads -1 before the first operation and after a failed one, 0 to 99 while one runs, and 100
    // after a success.
    int32_t progress() const { return progress_; }

    int32_t waitProgress(int32_t last, int32_t timeoutMs) {
        std::unique_lock lock(progressMutex_);
        // The condition is tested before sleeping, so a change since the caller read last returns
        // at once: with last -1 and an operation just begun at 0, there is no wait. A result equal
        // to last means that the time ran out.
        progressChanged_.wait_for(lock, std::chrono::milliseconds(std::max(0, timeoutMs)),
                                  [&] { return progress_ != last; });
        return progress_;
    }

    int32_t executeFrom(int32_t target) {
        if (target != ISP_START_APPLICATION && target != ISP_START_BOOTLOADER)
            return fail("ExecuteProgramFrom: unknown target " + std::to_string(target));
        // idleSession() has already stored the reason.
        if (!idleSession("ExecuteProgramFrom")) return -1;
        if (!session_->start(static_cast<std::uint8_t>(target)))
            return fail("ExecuteProgramFrom: " + session_->error());
        // Allows switchToUser(). A later erase, program or verify that gets launched takes it
        // back, as does a disconnect, so the start must then be made again.
        startArmed_ = true;
        return 0;
    }

    int32_t switchToUser() {
        if (!idleSession("SwitchToUserProgram")) return -1;
        if (!startArmed_) return fail("SwitchToUserProgram: ExecuteProgramFrom has not succeeded");
        bool ok = session_->go();
        // Copied now, because disconnect() destroys the session that holds it. The connection is
        // given up even when go() fails, so another try begins with a connect.
        std::string why = session_->error();
        disconnect();  // the device leaves its bootloader and detaches
        return ok ? 0 : fail("SwitchToUserProgram: " + why);
    }

    int32_t deviceInfo(struct isp_device_info *out) {
        if (!out) return fail("isp_get_device_info: null argument");
        // No idle test is needed: the answer comes from what the handshake stored, so nothing is
        // sent and a running operation is not disturbed.
        if (!session_) return fail("isp_get_device_info: not connected");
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

    std::string lastError() {
        // A copy is made under the lock, since the worker may replace the text at any moment.
        std::lock_guard lock(mutex_);
        return error_;
    }

    int32_t reset() {
        // Must come before the lock: it joins the worker, which may itself need mutex_ to store a
        // failure, and holding it here would block both. Once the worker has ended, nothing it
        // writes can follow the clearing.
        disconnect();
        region_.clear();
        std::lock_guard lock(mutex_);
        error_.clear();
        // Takes progressMutex_ while mutex_ is held, the one place where both are; taking them in
        // the opposite order elsewhere could deadlock. Threads in waitProgress() are woken by
        // this.
        setProgress(-1);
        return 0;
    }

private:
    // The members are set only after the handshake and the geometry have passed. A refused
    // controller is let go as its local session is destroyed, and the caller can go on to the
    // next.
    bool tryConnect(const isp::Attached &controller, std::string *notes) {
        auto transport = isp::openAttached(controller, notes);
        if (!transport) return false;
        auto session = std::make_unique<Session>(std::move(transport));
        proto::DeviceInfo info;
        if (!session->handshake(info)) {
            *notes += controller.where + ": " + session->error() + "; ";
            return false;
        }
        // The page arithmetic of this class uses these constants, so a controller with other pages
        // cannot be served.
        if (info.protocolVersion != proto::kProtocolVersion || info.pageSize != proto::kPageSize ||
            info.appPages != proto::kAppPages) {
            *notes += controller.where + ": unsupported device geometry; ";
            return false;
        }
        session_ = std::move(session);
        info_ = info;
        serial_ = controller.serial;
        startArmed_ = false;
        return true;
    }

    static std::string describeNotes(std::string notes) {
        if (notes.empty()) return "no controller attached";
        // Each note must end in "; ", as the last two characters are cut here: "a: x; b: y; "
        // becomes "a: x; b: y".
        return notes.erase(notes.size() - 2);
    }

    // One entry of the list: the connected controller from its connection,
    // any other by a handshake of its own.
    struct isp_device_entry describe(const isp::Attached &controller) {
        struct isp_device_entry e {};
        copyText(e.where, sizeof e.where, controller.where);
        copyText(e.serial, sizeof e.serial, controller.serial);
        e.emulated = controller.emulated;
        e.bootloader_version = -1;
        e.app_valid = -1;
        // The connected controller is answered from stored values: a second handshake could get in
        // the way of an operation the worker is running on it.
        if (session_ && session_->transport().where() == controller.where) {
            e.bootloader_version = info_.bootloaderVersion;
            e.app_valid = info_.appValid;
            return e;
        }
        std::string notes;
        auto transport = isp::openAttached(controller, &notes);
        proto::DeviceInfo info;
        if (transport) {
            Session session(std::move(transport));
            if (session.handshake(info)) {
                e.bootloader_version = info.bootloaderVersion;
                e.app_valid = info.appValid;
                session.abort();  // let go of it as a connect would
            } else {
                // Assigned, not appended: the handshake's reason replaces what the opening noted.
                notes = controller.where + ": " + session.error() + "; ";
            }
        }
        // Without notes, problem stays the empty text that the entry began with.
        if (!notes.empty()) {
            notes.erase(notes.size() - 2);
            // The reason without the where it is about, which the entry holds.
            if (notes.rfind(controller.where + ": ", 0) == 0) notes.erase(0, controller.where.size() + 2);
            copyText(e.problem, sizeof e.problem, notes);
        }
        return e;
    }

    static void copyText(char *out, std::size_t size, const std::string &text) {
        // strncpy() also fills the rest of the field with zeros, so no earlier content of the
        // buffer is left behind.
        std::strncpy(out, text.c_str(), size - 1);
        out[size - 1] = '\0';
    }

    using Operation = std::function<bool(Session &, const Session::Progress &)>;

    void setProgress(int32_t value) {
        {
            // The value is atomic, but it is still changed under the mutex: otherwise the change
            // could fall between a waiter's test and its sleep, and the wake-up would be missed.
            std::lock_guard lock(progressMutex_);
            progress_ = value;
        }
        progressChanged_.notify_all();
    }

    int32_t fail(std::string text) {
        // The worker reports its failures through here too. The result is -1 in every case, so a
        // caller can return it directly.
        std::lock_guard lock(mutex_);
        error_ = std::move(text);
        return -1;
    }

    static bool pagesInRegion(int32_t first, int32_t count) {
        // A count of 0 is refused, so no empty operation is launched.
        return first >= 0 && count > 0 && first <= proto::kAppPages - count;
    }

    bool idleSession(const char *call) {
        if (!session_ || running_) {
            fail(std::string(call) + (session_ ? ": an operation is still running" : ": not connected"));
            return false;
        }
        // A worker that has finished is still joinable, and assigning a new thread over it in
        // launch() would end the process. running_ is already false, so this wait is short.
        if (worker_.joinable()) worker_.join();
        return true;
    }

    int32_t launch(const char *call, Operation op) {
        if (!idleSession(call)) return -1;
        // Work on the flash takes back an armed start.
        startArmed_ = false;
        // Progress and running_ are set before the thread exists. Set afterwards, they could
        // overwrite the result of an operation that ended quickly, and running_ would stay true
        // for good.
        setProgress(0);
        running_ = true;
        // Only the pointer call is captured, not its text, so it must outlive the worker, as the
        // string literals passed here do.
        worker_ = std::thread([this, call, op = std::move(op)] {
            // Stays valid for the whole operation, because disconnect() joins the worker before it
            // destroys the session.
            Session &session = *session_;
            bool ok = op(session, [this](unsigned done, unsigned total) {
                // 3 of 8 gives 300 / 8 = 37. 8 of 8 gives 100 but is shown as 99, since 100 is
                // kept for an operation that has returned with success. total must not be 0.
                setProgress(static_cast<int32_t>(std::min<unsigned>(99, done * 100 / total)));
            });
            // The final progress value comes last, after the error is stored and running_ is
            // cleared. A caller woken by -1 or 100 can then read the reason or start the next
            // operation at once.
            if (!ok) fail(std::string(call) + ": " + session.error());
            running_ = false;
            setProgress(ok ? 100 : -1);
        });
        return 0;
    }

    std::mutex mutex_;  // guards error_, which the worker writes too
    std::unique_ptr<Session> session_;
    // This and serial_ describe the connected controller and keep their old values after a
    // disconnect, so session_ has to be tested first.
    proto::DeviceInfo info_;
    std::string serial_;
    bool startArmed_ = false;
    std::vector<std::uint8_t> region_;  // the application region as the image fills it
    // Meaningful only while region_ is not empty: reset() clears the region but not this.
    struct isp_image_info imageInfo_ {};
    std::thread worker_;
    std::atomic<int32_t> progress_{-1};
    std::mutex progressMutex_;  // with progressChanged_, for isp_wait_progress
    std::condition_variable progressChanged_;
    std::atomic<bool> running_{false};
    std::string error_;
};

Library &library() {
    // Created by the first call; its destruction at a normal exit runs reset(), which ends a
    // connection still open.
    static Library instance;
    return instance;
}

}  // namespace

extern "C" {

int32_t ConnectToBootloader(void) { return library().connect(); }
int32_t DisConnectBootloader(void) { return library().disconnect(); }

int32_t LoadFile(const char *path, int32_t *imageSize, int32_t *firstAddress, int32_t *lastAddress,
                 int32_t *crc32, int32_t *pageCount, int32_t *formatVersion) {
    // Matched by position with the values in load(), so a change of order here needs the same
    // change there.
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
    // One copy per thread, because the stored error can change while the caller still reads the
    // text. The pointer is good until the same thread calls again.
    thread_local std::string copy;
    copy = library().lastError();
    return copy.c_str();
}

int32_t isp_get_device_info(struct isp_device_info *info) { return library().deviceInfo(info); }
int32_t isp_get_image_info(struct isp_image_info *info) { return library().imageInfo(info); }
int32_t isp_reset(void) { return library().reset(); }
int32_t isp_list_devices(struct isp_device_entry *entries, int32_t capacity) {
    return library().list(entries, capacity);
}
int32_t isp_connect_device(const char *where) { return library().connectTo(where); }
int32_t isp_wait_device(const char *which, int32_t timeout_ms) { return library().waitDevice(which, timeout_ms); }

}  // extern "C"
