#include "ispdll/src/controllers.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <sys/stat.h>

#include "ispdll/src/owners.h"

namespace isp {
namespace {

// The USB serial number of the device behind a hidraw node, "" if none.
std::string hidSerial(const std::string &node) {
    struct stat st {};
    if (::stat(node.c_str(), &st) != 0) return "";
    UdevPtr u(udev_new());
    if (!u) return "";
    UdevDevicePtr dev(udev_device_new_from_devnum(u.get(), 'c', st.st_rdev));
    if (!dev) return "";
    // The parent is owned by dev.
    udev_device *usb = udev_device_get_parent_with_subsystem_devtype(dev.get(), "usb", "usb_device");
    const char *serial = usb ? udev_device_get_sysattr_value(usb, "serial") : nullptr;
    return serial ? serial : "";
}

struct NoteRecord {
    std::mutex mutex;
    std::vector<std::string> look, wait, keys;
    int waits = 0;  // under way
};

NoteRecord &record() {
    static NoteRecord instance;
    return instance;
}

}  // namespace

std::string lookNotes() {
    auto &n = record();
    std::lock_guard lock(n.mutex);
    std::string text;
    for (const auto *lines : {&n.wait, &n.look, &n.keys})
        for (const auto &line : *lines) text += line + "\n";
    return text;
}

void beginWaitNotes() {
    auto &n = record();
    std::lock_guard lock(n.mutex);
    if (n.waits++ == 0) n.wait.clear();
}

void endWaitNotes() {
    auto &n = record();
    std::lock_guard lock(n.mutex);
    --n.waits;
}

void addWaitNote(const std::string &line) {
    auto &n = record();
    std::lock_guard lock(n.mutex);
    if (std::find(n.wait.begin(), n.wait.end(), line) == n.wait.end()) n.wait.push_back(line);
}

void setKeyNotes(const std::vector<std::string> &lines) {
    auto &n = record();
    std::lock_guard lock(n.mutex);
    n.keys.clear();
    for (const auto &line : lines) n.keys.push_back("trusted keys: " + line);
}

bool naturalLess(const std::string &a, const std::string &b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            // Equal values with leading zeros fall through to the plain text order below.
            auto na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            if (na.size() != nb.size()) return na.size() < nb.size();
            if (na != nb) return na < nb;
            i = ei;
            j = ej;
        } else {
            if (a[i] != b[j]) return a[i] < b[j];
            ++i;
            ++j;
        }
    }
    if ((a.size() - i) != (b.size() - j)) return a.size() - i < b.size() - j;
    return a < b;
}

std::vector<Attached> attachedControllers(Notes *notes) {
    std::vector<Attached> real, emulated;
    std::vector<std::string> passedOver;
    for (const auto &node : hidControllerNodes(notes)) real.push_back({node, hidSerial(node), false});
    for (const auto &v : virtualControllers(notes, &passedOver)) emulated.push_back({v.socket, v.serial, true});
    {
        auto &n = record();
        std::lock_guard lock(n.mutex);
        for (auto &line : passedOver) line = "virtual bus: passed over " + line;
        n.look = std::move(passedOver);
        if (n.waits == 0) n.wait.clear();
    }
    auto byWhere = [](const Attached &x, const Attached &y) { return naturalLess(x.where, y.where); };
    std::sort(real.begin(), real.end(), byWhere);
    std::sort(emulated.begin(), emulated.end(), byWhere);
    real.insert(real.end(), emulated.begin(), emulated.end());
    return real;
}

std::unique_ptr<Transport> openAttached(const Attached &controller, Notes *notes) {
    return controller.emulated ? openVirtualController(controller.where, notes)
                               : openHidController(controller.where, notes);
}

}  // namespace isp
