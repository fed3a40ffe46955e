// A session finding its controllers through its links: connecting,
// listing, waiting for one to come or for a change.
#include "ispdll/src/session.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <utility>
#include <vector>

#include "ispdll/src/device_choice.h"

namespace isp {

int32_t Session::connect() {
    // The old connection is given up before the search, so a connect that then fails does not
    // leave the session on its former controller. connectTo does the same even before it tests its
    // arguments.
    disconnect();
    Notes notes;
    const auto attached = links_->attached(&notes, &notes_);
    // An incomplete look ends the call even if some controllers were found: the first in the
    // documented order might be one that the look missed.
    if (!notes.lookFailure().empty()) return failLook(Call::Connect, notes);
    // The first to pass wins and the rest are left alone. Each refusal adds to the same notes, so
    // the failure below can tell about every controller tried.
    for (const auto &controller : attached)
        if (tryConnect(controller, nullptr, &notes)) return 0;
    return failConnect(Call::Connect, notes);
}

int32_t Session::connectTo(const char *where, const char *serial) {
    disconnect();
    if (!where || !*where) return fail(ISP_ERR_BAD_ARGUMENT, Call::ConnectDevice, "no controller named");
    // Null and "" differ: null asks for no serial check, while "" is passed on as the serial to
    // match.
    const std::string chosen = serial ? serial : "";
    Notes notes;
    const auto attached = links_->attached(&notes, &notes_);
    // The place decides alone, and no other controller is tried in its stead. A match is used even
    // if the look was incomplete; the look's failure matters after the loop, when it leaves open
    // whether the controller is really absent.
    for (const auto &controller : attached)
        if (controller.where == where)
            return tryConnect(controller, serial ? &chosen : nullptr, &notes) ? 0
                                                                              : failConnect(Call::ConnectDevice, notes);
    if (!notes.lookFailure().empty()) return failLook(Call::ConnectDevice, notes);
    return fail(ISP_ERR_NO_DEVICE, Call::ConnectDevice, std::string("no controller at ") + where);
}

int32_t Session::list(isp_device_entry *entries, int32_t capacity) {
    // Null entries with capacity 0 are accepted, which lets a caller ask for the count first.
    if (capacity < 0 || (capacity > 0 && !entries)) return fail(ISP_ERR_BAD_ARGUMENT, Call::List, "no room given");
    Notes notes;
    auto attached = links_->attached(&notes, &notes_);
    if (!notes.lookFailure().empty()) return failLook(Call::List, notes);
    // Filling stops at capacity, but the full count is returned. With 3 attached and room for 2,
    // two entries are written and the result is 3, which tells the caller to come back with more
    // room.
    for (std::size_t i = 0; i < attached.size() && i < static_cast<std::size_t>(capacity); ++i) {
        const bool connected = client_ && client_->transport().where() == attached[i].where;
        entries[i] = connected ? connectedEntry(attached[i]) : describeAttached(*links_, attached[i]);
    }
    return static_cast<int32_t>(attached.size());
}

int32_t Session::waitDevice(const char *which, int32_t timeoutMs) {
    const std::string wanted = which ? which : "";
    // A negative timeout counts as 0; the look below still happens at least once. The steady clock
    // keeps the deadline unaffected by changes to the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    const auto watch = links_->watch(&notes_, false);  // before the look, so that no arrival slips between
    for (;;) {
        Notes notes;
        // A match returns before the look's failure is considered, since a controller that was
        // found answers the question. An empty wish matches whichever comes first.
        for (const auto &c : links_->attached(&notes, &notes_))
            if (wanted.empty() || c.where == wanted || c.serial == wanted) return 0;
        if (!notes.lookFailure().empty()) return failLook(Call::WaitDevice, notes);
        // A wake says that it is worth looking again, not that the wanted controller came, so the
        // loop makes a full look each time.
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
    // The whole length is returned whatever the room, without counting a NUL. A serial of 24
    // characters returns 24 even for size 10, so a result not below size shows that the room was
    // too small; size 0 just asks for the length.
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
    // Both lists are sorted before they are compared, so a different order of the same controllers
    // is no change.
    std::sort(before.begin(), before.end());
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max(0, timeoutMs));
    const auto watch = links_->watch(&notes_, true);  // before the look, so that no change slips between
    for (;;) {
        Notes notes;
        std::vector<isp_device_entry> now;
        for (const auto &c : links_->attached(&notes, &notes_)) now.push_back(blankEntry(c));
        if (!notes.lookFailure().empty()) return failLook(Call::WaitChange, notes);
        std::vector<Key> after;
        // The keys come from the entries, not from the controllers themselves, so that both sides
        // are cut alike. A full serial compared with the caller's cut copy would look like a
        // change on every call.
        for (const auto &e : now) after.emplace_back(e.where, e.serial);
        std::sort(after.begin(), after.end());
        // The first round compares too, so a change made between two calls is reported without
        // waiting. With knownCount 0, any attached controller is a change at once.
        if (after != before) {
            // As in list(), the copy stops at capacity and the full count is returned. 0 is a
            // success here: the last controller went.
            std::copy_n(now.begin(), std::min<std::size_t>(now.size(), static_cast<std::size_t>(capacity)), attached);
            return static_cast<int32_t>(now.size());
        }
        if (!watch->wait(deadline))
            return fail(ISP_ERR_NO_DEVICE, Call::WaitChange,
                        "no controller came or went within " + std::to_string(timeoutMs) + " ms");
    }
}

int32_t Session::failConnect(Call call, const Notes &notes) {
    // Only a controller that failed gives a kind; with none, there was none to take.
    const int32_t kind = notes.kind() != ISP_ERR_NONE ? notes.kind() : ISP_ERR_NO_DEVICE;
    return fail(kind, call, describeNotes(notes));
}

int32_t Session::failLook(Call call, const Notes &notes) {
    return fail(ISP_ERR_SYSTEM, call, "cannot look for controllers: " + notes.lookFailure());
}

bool Session::tryConnect(const Attached &controller, const std::string *serial, Notes *notes) {
    proto::DeviceInfo info;
    // Nothing in the session is changed until the controller has passed, so a failed try leaves
    // these fields for the next one.
    auto client = openChecked(*links_, controller, serial, info, notes);
    if (!client) return false;
    // Read before the move below, which leaves client null. It is the serial of the opened
    // transport, which may be newer than what the look saw.
    serial_ = client->transport().serial();
    client_ = std::move(client);
    {
        // A worker's verify may update info_, so it is written and read under this mutex.
        std::lock_guard lock(infoMutex_);
        info_ = info;
    }
    // Belongs to the connection before, and must not carry over to this one.
    startArmed_ = false;
    return true;
}

// The connected controller is described from its connection: a second
// handshake would be refused as "in use".
isp_device_entry Session::connectedEntry(const Attached &controller) const {
    isp_device_entry e = blankEntry(controller);
    // this-> is needed: the parameter of the same name hides the member function. The result is a
    // copy, so both fields below come from one state of info_.
    const proto::DeviceInfo info = this->controller();
    e.bootloader_version = info.bootloaderVersion;
    e.app_valid = info.appValid;
    return e;
}

}  // namespace isp
