/*
 * Builds a HID gadget in configfs, binds it to a UDC and carries reports between the host and
 * serve() through the gadget's device nodes. plug() finds the UDC, claims the gadget's name with a
 * lock file, clears away what killed emulators left, builds the folders and binds. Each step that
 * makes something in configfs leaves its reversal on undo_, which the destructor runs. Unplugging
 * only unbinds, so the same gadget can be bound again by restart() or plugApplication(). The lock
 * file outlives a killed process and is then the record that its gadget may be removed.
 */
#include "emulator/usb_gadget.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <poll.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include "emulator/lines.h"
#include "emulator/stop_signals.h"
#include "protocol/device.h"

namespace emu {
namespace {

namespace fs = std::filesystem;
namespace posix = isp::posix;

constexpr const char *kConfigfs = "/sys/kernel/config";
constexpr const char *kUdcs = "/sys/class/udc";
constexpr long kConfigfsMagic = 0x62656570;
// Used only as advice in error messages; nothing here runs it.
constexpr const char *kModules = "modprobe libcomposite usb_f_hid";

// docs/protocol.md: a vendor-defined usage page, one unnumbered 64-byte
// report each way.
constexpr unsigned char kReportDescriptor[] = {
    0x06, 0x00, 0xFF,  // Usage Page (Vendor 0xFF00)
    0x09, 0x01,        // Usage (1)
    0xA1, 0x01,        // Collection (Application)
    0x09, 0x20,        //   Usage (0x20)
    0x15, 0x00,        //   Logical Minimum (0)
    0x26, 0xFF, 0x00,  //   Logical Maximum (255)
    0x75, 0x08,        //   Report Size (8)
    0x95, 0x40,        //   Report Count (64)
    0x81, 0x02,        //   Input (Data, Variable, Absolute)
    0x09, 0x21,        //   Usage (0x21)
    0x95, 0x40,        //   Report Count (64)
    0x91, 0x02,        //   Output (Data, Variable, Absolute)
    0xC0,              // End Collection
};

// Four digits at least, as in 0x04d9 for 0x4d9. A 16-bit value takes six characters and the
// terminator, so it fits the buffer.
std::string hex4(unsigned value) {
    char text[8];
    std::snprintf(text, sizeof text, "0x%04x", value);
    return text;
}

// Locks the lock file at path (made when `create`) without waiting: its
// descriptor, or none with *error (EWOULDBLOCK: another process holds it).
// *made (if given) tells whether this call made the file. A holder removes
// the file at its end: a file removed between our open and our lock locks
// nothing, and the one now at the path is tried instead.
posix::UniqueFd takeLock(const std::string &path, bool create, int *error, bool *made = nullptr) {
    // Each round opens the file, locks it and then checks that the path still leads to the locked
    // file; a file swapped in between starts a new round.
    for (;;) {
        // O_NOFOLLOW makes the open fail if the path is a symbolic link, so the pid is never
        // written through a link into some other file.
        const int flags = O_RDWR | O_NOFOLLOW | O_CLOEXEC;
        bool fresh = false;
        posix::UniqueFd fd;
        if (create) {
            // O_EXCL lets this open succeed only if it makes the file, which is how fresh is known
            // for certain. If the file exists, the plain open below takes it.
            fd.reset(posix::retry([&] { return ::open(path.c_str(), flags | O_CREAT | O_EXCL, 0644); }));
            fresh = static_cast<bool>(fd);
        }
        if (!fd && (!create || errno == EEXIST))
            fd.reset(posix::retry([&] { return ::open(path.c_str(), flags); }));
        *error = errno;
        if (!fd && create && *error == ENOENT) continue;  // removed between the two opens
        if (!fd) return fd;
        if (made) *made = fresh;
        // A flock goes away with its process even when that is killed, while the file stays. A
        // lock that can be had on an existing file therefore means that its maker is gone.
        if (posix::retry([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
            *error = errno;
            return {};
        }
        struct stat held {
        }, now{};
        // Device and inode together identify a file. If they differ, the lock is on a file already
        // removed from the path, and another process could lock the new one at the same time.
        if (::fstat(fd.get(), &held) == 0 && ::stat(path.c_str(), &now) == 0 && held.st_dev == now.st_dev &&
            held.st_ino == now.st_ino)
            return fd;
        // Without create, a vanished file means that there is no record left to lock, so the
        // search ends instead of going round again.
        if (!create && errno == ENOENT) {
            *error = ENOENT;
            return {};
        }
    }
}

// The names are collected before the caller acts, so removing entries does not disturb a running
// iteration. Sorting makes the order repeatable, which decides what "the first UDC" is. A folder
// that cannot be read gives an empty list.
std::vector<std::string> entries(const std::string &dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        names.push_back(it->path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// Takes apart a gadget nobody serves any more, innermost first, whatever
// it holds: only ever called for one that is provably an emulator's own.
// Returns the steps that failed.
std::vector<std::string> removeGadget(const std::string &dir) {
    std::vector<std::string> errors;
    auto remove = [&](const std::string &path, bool link) {
        // ENOENT counts as success: what is already gone need not be removed.
        if ((link ? ::unlink(path.c_str()) : ::rmdir(path.c_str())) != 0 && errno != ENOENT)
            errors.push_back((link ? "rm " : "rmdir ") + path + ": " + std::strerror(errno));
    };
    auto removeLinks = [&](const std::string &in) {
        for (const auto &e : entries(in))
            if (fs::is_symlink(fs::symlink_status(in + "/" + e))) remove(in + "/" + e, true);
    };
    auto removeDirs = [&](const std::string &in) {
        for (const auto &e : entries(in)) remove(in + "/" + e, false);
    };
    std::string udc, error;
    // The gadget is unbound first, by writing an empty line to UDC, so that it is no longer in use
    // by the controller while its parts are removed.
    if (configfs::readAttribute(dir + "/UDC", &udc) == 0 && !udc.empty() &&
        configfs::writeAttribute(dir + "/UDC", "\n", &error) != 0)
        errors.push_back(error);
    // The links in a configuration point at the functions, and configfs does not remove an item
    // that is still linked to. They must go before the functions below.
    for (const auto &c : entries(dir + "/configs")) {
        removeLinks(dir + "/configs/" + c);
        removeDirs(dir + "/configs/" + c + "/strings");
        remove(dir + "/configs/" + c, false);
    }
    removeLinks(dir + "/os_desc");
    removeDirs(dir + "/functions");
    removeDirs(dir + "/strings");
    remove(dir, false);
    return errors;
}

std::string joined(const std::vector<std::string> &parts, const char *separator) {
    std::string out;
    for (const auto &p : parts) out += (out.empty() ? "" : separator) + p;
    return out;
}

// A failed read is not reported; clearLeftGadgets() compares the text with the emulator's own
// string.
std::string manufacturerOf(const std::string &gadget) {
    std::string manufacturer;
    configfs::readAttribute(gadget + "/strings/0x409/manufacturer", &manufacturer);
    return manufacturer;
}

}  // namespace

// On success the returned claim holds the lock, and the name stays taken for as long as its
// descriptor is open. On failure nothing is held and *error says why.
std::optional<NameClaim> claimGadgetName(const GadgetPlaces &at, const std::string &name, std::string *error) {
    const std::string path = at.lockPath(name);
    int e = 0;
    NameClaim claim;
    bool made = false;
    claim.lock = takeLock(path, true, &e, &made);
    if (e == EWOULDBLOCK) {
        std::string pid;
        // The holder wrote its pid into the file, so the message can name it. It may still be
        // empty if the holder has only just made the file.
        configfs::readAttribute(path, &pid);
        *error = "the USB gadget " + name + " is served by another corvane-emulator" +
                 (pid.empty() ? std::string() : " (pid " + pid + ")");
        return std::nullopt;
    }
    if (!claim.lock) {
        *error = path + ": " + std::strerror(e);
        return std::nullopt;
    }
    // A file that was there before and could be locked was left by an earlier emulator. This is
    // what later allows a gadget of the same name to be removed; on a first start made is true and
    // such a gadget is refused.
    claim.recordLeft = !made;
    const std::string pid = std::to_string(::getpid()) + "\n";
    // The old pid is cut off first, or a shorter new one would leave its last digits behind: 512
    // written over 40771 would read as 512, a line end and 1.
    if (::ftruncate(claim.lock.get(), 0) != 0 || posix::writeAll(claim.lock.get(), pid.data(), pid.size()) != 0) {
        *error = path + ": " + std::strerror(errno);
        // Only a file made by this call is removed. One that was there before stays, as it may be
        // the record of a gadget still to be cleared.
        if (made) ::unlink(path.c_str());
        return std::nullopt;
    }
    return claim;
}

// Goes through all gadgets, not just the one of this name. A gadget of this name must be provably
// an emulator's or the start is refused; one of another name that is not provably stale is passed
// over. Removal failures are handed to failed and do not change the result.
bool clearLeftGadgets(const GadgetPlaces &at, const std::string &name, NameClaim &claim,
                      const std::function<void(const std::string &)> &removing,
                      const std::function<void(const std::string &)> &failed, std::string *error) {
    for (const auto &other : entries(at.gadgets)) {
        const std::string dir = at.gadgets + "/" + other;
        const std::string manufacturer = manufacturerOf(dir);
        posix::UniqueFd lock;  // another name's record, held while its gadget is taken apart
        if (other == name) {
            if (manufacturer != kGadgetManufacturer || !claim.recordLeft) {
                std::string udc;
                configfs::readAttribute(dir + "/UDC", &udc);
                *error = "a USB gadget " + name + " is already in configfs (" + dir + ", manufacturer \"" +
                         manufacturer + "\", " + (udc.empty() ? std::string("unbound") : "bound to " + udc) +
                         ") and corvane-emulator did not make it (" +
                         (manufacturer != kGadgetManufacturer ? "not its manufacturer string"
                                                              : "no record of it in " + at.lockPath(name)) +
                         "): it is left alone; choose another --name";
                // A lock file made by this claim would read as a record of ours.
                if (!claim.recordLeft) ::unlink(at.lockPath(name).c_str());
                // Releases the lock, and leaves the claim empty so that the UsbGadget destructor
                // does not remove the lock file of a gadget it never owned. The unlink comes
                // before this, while the lock is still held.
                claim = {};
                return false;
            }
        } else {
            int e = 0;
            // No lock here means either that a living emulator serves the gadget or that no lock
            // file vouches for it. Both are left alone.
            if (manufacturer != kGadgetManufacturer || !(lock = takeLock(at.lockPath(other), false, &e))) continue;
        }
        removing(other);
        const auto errors = removeGadget(dir);
        for (const auto &f : errors) failed("removing the stale USB gadget " + other + ": " + f);
        // The lock file is removed only after its gadget is wholly gone; otherwise it stays as the
        // record for a later start. For the gadget of this name lock is empty, since the claim
        // keeps that file.
        if (lock && errors.empty()) ::unlink(at.lockPath(other).c_str());
    }
    return true;
}

// Cleans up after a plug() that stopped half way as well as after a full run. The lock is held
// until the members are destroyed after this body, so no other emulator can claim the name while
// undo_ is still removing folders.
UsbGadget::~UsbGadget() {
    unplug();
    nodes_.clear();
    const auto errors = undo_.run();
    for (const auto &e : errors) report("removing the USB gadget: " + e);
    // A gadget not wholly removed keeps its lock file: the next emulator to
    // start finds it unheld, the record that the gadget is ours, and removes
    // the rest.
    if (claim_.lock && errors.empty()) ::unlink(places_.lockPath(name_).c_str());
}

// configfs, then the gadget folder in it, then a UDC: each missing one is
// named with what brings it.
bool UsbGadget::findUdc() {
    struct statfs fsInfo {};
    // Comparing the file system type tells a mounted configfs from a plain folder at the same
    // path.
    if (::statfs(kConfigfs, &fsInfo) != 0 || fsInfo.f_type != kConfigfsMagic)
        return report(std::string("configfs is not mounted on ") + kConfigfs + ": " + kModules +
                      ", then mount -t configfs none " + kConfigfs);
    const std::string &gadgets = places_.gadgets;
    if (::access(gadgets.c_str(), F_OK) != 0)
        return report("configfs holds no USB gadgets (no " + gadgets + "): " + kModules);
    if (::access(gadgets.c_str(), W_OK) != 0)
        return report("a USB gadget is made in configfs, which needs root: " + gadgets + ": " +
                      std::strerror(errno));
    const auto udcs = entries(kUdcs);
    if (udcs.empty())
        return report(std::string("no USB device controller (UDC) in ") + kUdcs +
                      ": load the driver of the board's device port (its OTG port in peripheral mode), "
                      "or modprobe dummy_hcd for a host on this machine");
    // An empty name takes the first UDC in sorted order. A given one must be in the list, and the
    // message shows which there are.
    udc_ = options_.usbGadget->empty() ? udcs.front() : *options_.usbGadget;
    if (std::find(udcs.begin(), udcs.end(), udc_) == udcs.end())
        return report("no USB device controller " + udc_ + " in " + kUdcs + " (there is " + joined(udcs, ", ") + ")");
    // The default name is made from the UDC and not from the pid, so the next emulator on this UDC
    // meets the same name, and with it whatever a killed one left.
    name_ = options_.nameGiven ? options_.name : "corvane-" + udc_;
    dir_ = gadgets + "/" + name_;
    return true;
}

// While this emulator lives, it holds a lock named after its gadget: the
// gadget of a lock nobody holds was left by an emulator that was killed.
bool UsbGadget::lockName() {
    std::string error;
    auto claim = claimGadgetName(places_, name_, &error);
    if (!claim) return report(error);
    claim_ = std::move(*claim);
    return true;
}

bool UsbGadget::removeStale() {
    std::string error;
    const auto removing = [&](const std::string &name) {
        note("removing the USB gadget %s that a killed emulator left\n", name.c_str());
    };
    const auto failed = [&](const std::string &failure) { report(failure); };
    // report() gives false, here as in the other steps, so a failure can be printed and returned
    // in one expression. Trouble with single removals is only reported and does not stop the
    // start.
    return clearLeftGadgets(places_, name_, claim_, removing, failed, &error) || report(error);
}

bool UsbGadget::build() {
    std::string error;
    // Undoes what build() has made so far and adds any trouble with that to the message, so the
    // first cause stays in front.
    auto fail = [&](std::string why) {
        for (const auto &e : undo_.run()) why += "; then " + e;
        return report(why);
    };
    // This is the first thing made in configfs, so missing rights show here and get a plainer
    // message.
    if (int e = configfs::makeDir(undo_, dir_, &error))
        return fail(e == EACCES || e == EPERM ? "a USB gadget is made in configfs, which needs root: " + error : error);
    const std::string strings = dir_ + "/strings/0x409", config = dir_ + "/configs/c.1";
    struct Attribute {
        std::string path, value;
    };
    std::vector<Attribute> attributes = {
        {dir_ + "/idVendor", hex4(device::kVendorId)},
        {dir_ + "/idProduct", hex4(device::kProductId)},
        {dir_ + "/bcdDevice", "0x0100"},
        {dir_ + "/bcdUSB", "0x0200"},
    };
    for (const auto &a : attributes)
        if (configfs::writeAttribute(a.path, a.value, &error)) return fail(error);
    if (configfs::makeDir(undo_, strings, &error)) return fail(error);
    attributes = {{strings + "/manufacturer", kGadgetManufacturer},
                  {strings + "/product", "Tessaro bootloader"},
                  {strings + "/serialnumber", options_.serial}};
    for (const auto &a : attributes)
        if (configfs::writeAttribute(a.path, a.value, &error)) return fail(error);
    std::vector<std::string> functions;
    for (int i = 0; i < options_.interfaces; ++i) {
        functions.push_back("hid.usb" + std::to_string(i));
        const std::string f = dir_ + "/functions/" + functions.back();
        if (int e = configfs::makeDir(undo_, f, &error))
            return fail(e == ENOENT ? "the HID gadget function is missing (" + error + "): modprobe usb_f_hid" : error);
        // Built with an explicit length because the descriptor holds zero bytes. The second byte
        // is already 0x00, so a string made from the pointer alone would end after one byte.
        const std::string descriptor(reinterpret_cast<const char *>(kReportDescriptor), sizeof kReportDescriptor);
        attributes = {{f + "/protocol", "0"},
                      {f + "/subclass", "0"},
                      {f + "/report_length", std::to_string(isp::proto::kReportSize)},
                      {f + "/report_desc", descriptor}};
        // These must be written before the function is linked into the configuration below: the
        // kernel's HID function refuses changes to them once it is linked.
        for (const auto &a : attributes)
            if (configfs::writeAttribute(a.path, a.value, &error)) return fail(error);
    }
    if (configfs::makeDir(undo_, config, &error) || configfs::writeAttribute(config + "/MaxPower", "100", &error) ||
        configfs::makeDir(undo_, config + "/strings/0x409", &error) ||
        configfs::writeAttribute(config + "/strings/0x409/configuration", "bootloader", &error))
        return fail(error);
    for (const auto &f : functions)
        if (configfs::makeLink(undo_, dir_ + "/functions/" + f, config + "/" + f, &error)) return fail(error);
    return true;
}

// Makes the gadget visible to the host. With serve false, as for the started user program, no
// nodes are opened and so no reports are read or answered.
bool UsbGadget::bind(bool serve) {
    std::string error;
    const std::string udcFile = dir_ + "/UDC";
    if (int e = configfs::writeAttribute(udcFile, udc_, &error)) {
        if (e == EBUSY)
            for (const auto &other : entries(places_.gadgets)) {
                // The bare error says only that something is busy, so the other gadgets are
                // searched for the one whose UDC file names this controller.
                std::string bound;
                if (other != name_ &&
                    configfs::readAttribute(places_.gadgets + "/" + other + "/UDC", &bound) == 0 && bound == udc_)
                    error += " (the gadget " + other + " holds it)";
            }
        return report("binding the USB gadget to " + udc_ + ": " + error);
    }
    // Pushed after all the steps of build(), so it is undone before them, and it is the last step,
    // which unbind() counts on. Pushing anything else between bind() and unbind() would make
    // unbind() undo the wrong thing.
    undo_.push("unbinding " + udcFile, [udcFile] {
        std::string ignored;
        return configfs::writeAttribute(udcFile, "\n", &ignored);
    });
    // Set before the nodes are opened, so that if openNodes() fails the gadget is still unbound by
    // unplug() in the destructor.
    bound_ = true;
    return !serve || openNodes();
}

// The nodes are closed first, since they belong to the binding that is about to end. Emptying the
// list also matters for restart(): openNodes() appends, and old descriptors would otherwise stay
// in front of the new ones.
void UsbGadget::unbind() {
    nodes_.clear();
    if (!bound_) return;
    bound_ = false;
    if (auto e = undo_.runLast(); !e.empty()) report(e);
}

// A function's char device (major:minor in its `dev`) is /dev/hidgN from
// the moment the gadget is bound.
bool UsbGadget::openNodes() {
    for (int i = 0; i < options_.interfaces; ++i) {
        std::string dev, uevent, name;
        const std::string function = dir_ + "/functions/hid.usb" + std::to_string(i);
        unsigned major = 0, minor = 0;
        if (configfs::readAttribute(function + "/dev", &dev) != 0 ||
            std::sscanf(dev.c_str(), "%u:%u", &major, &minor) != 2)
            return report(function + "/dev: no device number");
        // The uevent text holds a line such as DEVNAME=hidg0. The key is 8 characters long, so the
        // name starts at at + 8 and runs to the line end: with at = 20 and the line end at 33, its
        // length is 33 - 20 - 8 = 5.
        if (configfs::readAttribute("/sys/dev/char/" + dev + "/uevent", &uevent) == 0)
            if (auto at = uevent.find("DEVNAME="); at != std::string::npos)
                name = uevent.substr(at + 8, uevent.find('\n', at) - at - 8);
        if (name.empty()) return report("no device node for the HID function " + dev);
        Node node{"/dev/" + name, {}};
        // Non-blocking, so that a read with nothing to fetch returns EAGAIN, which await() passes
        // over, instead of holding up the device's timing.
        node.fd.reset(posix::retry([&] { return ::open(node.path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC); }));
        struct stat st {};
        if (!node.fd || ::fstat(node.fd.get(), &st) != 0)
            return report(node.path + ": " + std::strerror(errno) + " (is devtmpfs mounted on /dev?)");
        // Makes sure that the path leads to this function's own device and not to a leftover file
        // or another node of that name.
        if (!S_ISCHR(st.st_mode) || st.st_rdev != makedev(major, minor))
            return report(node.path + " is not the HID function's device " + dev);
        nodes_.push_back(std::move(node));
    }
    // Until a first report arrives, the first interface counts as the one to answer on.
    current_ = 0;
    return true;
}

// The order matters: findUdc() sets the name and folder that the later steps use, and the name is
// locked before any gadget is judged stale. After a failure the destructor does the cleaning up.
bool UsbGadget::plug() {
    if (!findUdc() || !lockName() || !removeStale()) return false;
    if (!build() || !bind(true)) return false;
    lines::plugged(options_.quiet, name_, device::kVendorId, device::kProductId);
    return true;
}

// Does nothing when the gadget is not bound, so main() and the destructor can both call it. The
// gadget's folders stay until the destructor runs.
void UsbGadget::unplug() {
    if (!bound_) return;
    unbind();
    lines::unplugged(options_.quiet, name_, reports_);
}

bool UsbGadget::restart() {
    note("the bootloader restarts: unbinding and binding %s again\n", name_.c_str());
    unbind();
    return bind(true);
}

// Needs the gadget unbound, as main() leaves it by calling unplug() first, so that the host meets
// the new product id when it enumerates the device afresh.
bool UsbGadget::plugApplication(std::uint16_t product) {
    std::string error;
    if (configfs::writeAttribute(dir_ + "/idProduct", hex4(product), &error)) return report(error);
    if (!bind(false)) return false;
    lines::plugged(options_.quiet, name_, device::kVendorId, product);
    return true;
}

// Waits for input, for room to send, or until w.until, and returns at most one report. Event::None
// also covers a timeout and a signal, after which serve() goes round its loop and tests for a
// stop.
Link::Event UsbGadget::await(const Wait &w, isp::proto::Report &r) {
    std::vector<pollfd> p;
    for (std::size_t i = 0; i < nodes_.size(); ++i)
        p.push_back({nodes_[i].fd.get(),
                     static_cast<short>((w.reading ? POLLIN : 0) | (w.sending && nodes_[i].writing ? POLLOUT : 0)), 0});
    timespec storage{};
    // ppoll puts waitMask() in place for just the length of the wait, so a stop signal that is
    // blocked elsewhere interrupts it here.
    if (::ppoll(p.data(), p.size(), timeUntil(w.until, &storage), waitMask()) <= 0) return Event::None;
    for (std::size_t i = 0; i < p.size(); ++i) {
        // POLLOUT means that the node can take another report, so it no longer counts as writing.
        // Errors are looked for on all nodes before any input is read.
        if (p[i].revents & POLLOUT) nodes_[i].writing = false;
        if (p[i].revents & (POLLERR | POLLNVAL)) {
            report(nodes_[i].path + ": the HID function failed");
            return Event::Failed;
        }
    }
    for (std::size_t i = 0; i < p.size(); ++i) {
        if (!(p[i].revents & POLLIN)) continue;
        // The host writes 64 bytes (hidapi's 65 less the report id 0).
        const ssize_t n = posix::readSome(nodes_[i].fd.get(), r.data(), r.size());
        if (n > 0) {
            // Remembers the interface that the report came in on, so that send() answers there.
            // Input waiting on another node is left for the next call.
            current_ = i;
            return Event::Report;
        }
        if (n < 0 && errno == EAGAIN) continue;
        report("reading " + nodes_[i].path + ": " + (n == 0 ? "end of file" : std::strerror(errno)));
        return Event::Failed;
    }
    return Event::None;
}

void UsbGadget::send(const isp::proto::Report &r) {
    // True when no node is open, for instance while the gadget is unbound; the reply is then
    // dropped.
    if (current_ >= nodes_.size()) return;
    // A host that has not configured the device (ESHUTDOWN) takes nothing:
    // the reply is lost, as on a cable nobody listens to.
    if (int e = posix::writeAll(nodes_[current_].fd.get(), r.data(), r.size())) {
        note("reply not sent: %s: %s\n", nodes_[current_].path.c_str(), std::strerror(e));
        return;
    }
    // Set only after a write that worked, and cleared by POLLOUT in await(). A lost reply
    // therefore does not leave the link waiting for room.
    nodes_[current_].writing = true;
}

// Describes the state of the port, read afresh on each call. A USB device cannot see which program
// on the host is talking to it, so none is named.
std::string UsbGadget::holder() const {
    std::string state;
    configfs::readAttribute(std::string(kUdcs) + "/" + udc_ + "/state", &state);
    return "the USB host on " + udc_ + " (" + (state.empty() ? "state unknown" : state) + ")";
}

}  // namespace emu
