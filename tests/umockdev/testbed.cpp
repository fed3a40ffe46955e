/*
 * Emulates HID bootloader controllers, and one unrelated keyboard, as udev records and hidraw
 * nodes in a umockdev testbed. Controller::plug() powers up the DeviceModel, adds the records,
 * then attaches a Link to each new node. A report written to a node goes through Link::write to
 * the emulated bootloader; the replies queue on that same Link and leave through deliver() once a
 * read waits for them. The links of one controller share its model, whose mutex guards the flash,
 * the counters and the queues, since umockdev's thread and the test's thread both reach them.
 * Unplugging fails the waiting requests first and then removes the records.
 */
#include "testbed.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <deque>
#include <fcntl.h>
#include <linux/hidraw.h>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <sys/ioctl.h>
#include <termios.h>
#include <vector>
#include <umockdev.h>
#include <unistd.h>

#include "emulator/bootloader.h"

namespace testsupport {
namespace {

using Report = isp::proto::Report;

// Without the leading /sys, as the records want it; Controller::usbPath() puts /sys in front for
// the calls that take a full sysfs path.
constexpr const char *kBusPath = "/devices/pci0000:00/0000:00:14.0/usb1";
constexpr int kHidrawMajor = 240;

// Vendor-defined usage page, one 64-byte report each way, unnumbered.
const unsigned char kReportDescriptor[] = {0x06, 0x00, 0xFF, 0x09, 0x01, 0xA1, 0x01, 0x09, 0x20,
                                           0x15, 0x00, 0x26, 0xFF, 0x00, 0x75, 0x08, 0x95, 0x40,
                                           0x81, 0x02, 0x09, 0x21, 0x95, 0x40, 0x91, 0x02, 0xC0};

std::string hex(const unsigned char *bytes, std::size_t n) {
    std::string out;
    char two[3];
    for (std::size_t i = 0; i < n; ++i) {
        std::snprintf(two, sizeof two, "%02X", bytes[i]);
        out += two;
    }
    return out;
}

// Text beyond 511 characters is cut off without an error, so one call must not build more than
// that. Strings have to be passed as c_str(), since the values go straight to snprintf.
std::string format(const char *pattern, auto... values) {
    char text[512];
    std::snprintf(text, sizeof text, pattern, values...);
    return text;
}

// Turns a failed umockdev call into an exception. It takes over the GError: the message is copied
// before the error is freed, and a failure that set no error reads "failed".
void check(gboolean ok, GError *error, const std::string &what) {
    if (ok) return;
    std::string why = what + ": " + (error ? error->message : "failed");
    if (error) g_error_free(error);
    throw std::runtime_error(why);
}

// The udev records of one HID interface: the hid device below the USB
// interface, and its hidraw child with the node.
std::string hidRecords(const std::string &interfacePath, std::uint16_t vendor, std::uint16_t product,
                       const std::string &serial, int interface, int instance, int hidraw, const char *name) {
    // Vendor 0x04D9, product 0x8022 and instance 1 give "04D9:8022.0001". Controller::plug()
    // builds the same name for the paths it later removes, so the two formats must stay alike.
    std::string hid = format("%04X:%04X.%04X", vendor, product, instance);
    std::string hidPath = interfacePath + "/0003:" + hid;
    return format(
               "P: %s\nE: SUBSYSTEM=hid\nE: HID_ID=0003:%08X:%08X\nE: HID_NAME=%s\nE: HID_UNIQ=%s\n"
               "E: HID_PHYS=usb-0000:00:14.0-1/input%d\n",
               hidPath.c_str(), vendor, product, name, serial.c_str(), interface) +
           "H: report_descriptor=" + hex(kReportDescriptor, sizeof kReportDescriptor) + "\n\n" +
           format(
               "P: %s/hidraw/hidraw%d\nN: hidraw%d\nE: SUBSYSTEM=hidraw\nE: DEVNAME=/dev/hidraw%d\n"
               "E: MAJOR=%d\nE: MINOR=%d\nA: dev=%d:%d\nL: device=../../../0003:%s\n\n",
               hidPath.c_str(), hidraw, hidraw, hidraw, kHidrawMajor, hidraw, kHidrawMajor, hidraw, hid.c_str());
}

std::string usbDeviceRecord(const std::string &path, std::uint16_t vendor, std::uint16_t product,
                            const std::string &serial, const char *name, int port) {
    // The ids appear in two forms: PRODUCT has no leading zeros (4d9/8022/100), the attributes
    // have four digits (04d9). The device number is the port plus one, so port 1 becomes
    // DEVNUM=002 and devnum=2.
    return format(
        "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_device\nE: PRODUCT=%x/%x/100\nE: BUSNUM=001\n"
        "E: DEVNUM=%03d\nA: idVendor=%04x\nA: idProduct=%04x\nA: serial=%s\nA: product=%s\n"
        "A: manufacturer=Maker\nA: bcdDevice=0100\nA: busnum=1\nA: devnum=%d\n\n",
        path.c_str(), vendor, product, port + 1, vendor, product, serial.c_str(), name, port + 1);
}

std::string usbInterfaceRecord(const std::string &path, int interface) {
    return format(
        "P: %s\nE: SUBSYSTEM=usb\nE: DEVTYPE=usb_interface\nE: INTERFACE=3/0/0\n"
        "A: bInterfaceNumber=%02x\nA: bInterfaceClass=03\n\n",
        path.c_str(), interface);
}

}  // namespace

// The controller itself: its flash and bootloader, whichever node the
// reports come through.
struct DeviceModel {
    // Power comes with the cable: the bootloader starts afresh, the flash
    // keeps what it holds.
    void powerUp() {
        // The bootloader's replies only collect in sent; Link::write moves them on once handle()
        // returns. The last callback drops the durations it is given, so they cost the tests no
        // real time. The first callback captures this, so the model must stay at one address.
        bootloader.emplace(
            flash, emu::Timing{}, emu::FlashFaults{}, [this](const Report &r) { sent.push_back(r); },
            [](std::chrono::microseconds) {});
        leftBootloader = false;
        // A new plug also lifts stopAnsweringAt() and stopTakingReportsAt(). The received count is
        // not reset, so it runs on across replugs.
        silentFrom = 0;
        heldFrom = 0;
    }
    std::mutex mutex;
    std::condition_variable receivedMore;
    emu::FlashMemory flash;
    std::vector<Report> sent;  // replies to the request being handled
    std::optional<emu::Bootloader> bootloader;
    int received = 0;
    int silentFrom = 0;  // 0: answers every report
    int heldFrom = 0;    // 0: takes every report
    bool leftBootloader = false;
};

// One hidraw node. umockdev hands each read and write of the node to the
// handler; the node itself is a pty, into which one byte is written per
// report waiting to be read, so that poll() on the node wakes when a report
// is there, as on a real hidraw node.
struct Controller::Link {
    // The records must already be in the testbed, or there is no node to take the pty from. The
    // signals are connected before the handler is attached, so the first request already finds its
    // callback.
    Link(UMockdevTestbed *testbed, std::string node, DeviceModel &model) : node(std::move(node)), model(model) {
        master = umockdev_testbed_get_dev_fd(testbed, this->node.c_str());
        char name[128];
        if (master < 0 || ptsname_r(master, name, sizeof name) != 0)
            throw std::runtime_error("no pty for " + this->node);
        // The link's own descriptor on the node's side of the pty, used to take back the bytes
        // that signalReadable() puts in. O_NONBLOCK keeps deliver() from hanging, with the mutex
        // held, when no byte is there.
        slave = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        termios raw{};
        if (slave < 0 || tcgetattr(slave, &raw) != 0) throw std::runtime_error(std::string("pty of ") + name);
        // Raw mode makes a single byte readable at once; in line mode poll() would not wake until
        // a newline came.
        cfmakeraw(&raw);
        tcsetattr(slave, TCSANOW, &raw);
        handler = umockdev_ioctl_base_new();
        g_signal_connect(handler, "handle-ioctl", G_CALLBACK(&dispatch<&Link::ioctl>), this);
        g_signal_connect(handler, "handle-write", G_CALLBACK(&dispatch<&Link::write>), this);
        g_signal_connect(handler, "handle-read", G_CALLBACK(&dispatch<&Link::read>), this);
        GError *error = nullptr;
        check(umockdev_testbed_attach_ioctl(testbed, this->node.c_str(), handler, &error), error,
              "attach_ioctl " + this->node);
    }
    ~Link() {
        // Disconnected before the reference is dropped, so a handler that something else still
        // holds cannot call into a destroyed Link.
        g_signal_handlers_disconnect_by_data(handler, this);
        g_object_unref(handler);
        if (slave >= 0) ::close(slave);
    }

    // umockdev calls these on its own thread, one at a time.
    template <gboolean (Link::*handle)(UMockdevIoctlClient *)>
    static gboolean dispatch(UMockdevIoctlBase *, UMockdevIoctlClient *client, gpointer self) {
        // The member function is a template argument, so each handler gets a plain static function
        // that GLib can call, with the Link coming back as the user data. The handlers return TRUE
        // to say that the request is dealt with, even when its completion comes later.
        return (static_cast<Link *>(self)->*handle)(client);
    }

    gboolean ioctl(UMockdevIoctlClient *client) {
        UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
        GError *error = nullptr;
        switch (umockdev_ioctl_client_get_request(client)) {
        case HIDIOCGRDESCSIZE: {
            // The argument is a pointer in the client's memory; resolving it gives a buffer of the
            // stated size that stands for what it points to. If that fails, the case falls out of
            // the switch to the common error path.
            UMockdevIoctlData *size = umockdev_ioctl_data_resolve(arg, 0, sizeof(int), &error);
            if (!size) break;
            *reinterpret_cast<int *>(size->data) = sizeof kReportDescriptor;
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case HIDIOCGRDESC: {
            UMockdevIoctlData *desc = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_report_descriptor), &error);
            if (!desc) break;
            auto *out = reinterpret_cast<hidraw_report_descriptor *>(desc->data);
            out->size = sizeof kReportDescriptor;
            std::copy(std::begin(kReportDescriptor), std::end(kReportDescriptor), out->value);
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        case HIDIOCGRAWINFO: {
            // The bus, vendor and product must agree with the records from plug(): 0003, 04D9 and
            // 8022. The product field is a signed 16-bit number, which 0x8022 exceeds, hence the
            // cast.
            UMockdevIoctlData *info = umockdev_ioctl_data_resolve(arg, 0, sizeof(hidraw_devinfo), &error);
            if (!info) break;
            *reinterpret_cast<hidraw_devinfo *>(info->data) = {3, 0x04D9, static_cast<__s16>(0x8022)};
            umockdev_ioctl_client_complete(client, 0, 0);
            return TRUE;
        }
        default: break;
        }
        if (error) g_error_free(error);
        // Reached by unknown requests and by those whose argument could not be resolved. ENOTTY is
        // the usual answer to an ioctl a device does not know; after vanish() it is ENODEV.
        umockdev_ioctl_client_complete(client, -1, gone ? ENODEV : ENOTTY);
        return TRUE;
    }

    gboolean write(UMockdevIoctlClient *client) {
        UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(client);
        std::lock_guard lock(model.mutex);
        if (gone || model.leftBootloader) {
            umockdev_ioctl_client_complete(client, -1, ENODEV);
            return TRUE;
        }
        // The held report is not counted: with heldFrom 5 and four received, the fifth write waits
        // and received stays 4, so later writes wait too. The extra reference keeps the client
        // alive until vanish() completes it, the one place where held writes end.
        if (model.heldFrom && model.received + 1 >= model.heldFrom) {
            g_object_ref(client);
            heldWrites.push_back(client);  // the write waits, as in the kernel
            return TRUE;
        }
        // Report id 0 first, then the report; a short one is zero-padded.
        Report report{};
        // With 64-byte reports, a full write of 65 bytes copies bytes 1 to 64, and a write of 3
        // bytes copies two and leaves 62 zeros. A write of the id alone, or of nothing, has no
        // bytes to copy and counts as a report of zeros.
        if (arg->data_len > 1)
            std::copy(arg->data + 1, arg->data + std::min<int>(arg->data_len, report.size() + 1), report.begin());
        ++model.received;
        model.receivedMore.notify_all();
        // Silence still accepts and counts the report, so the writer sees success, but the
        // bootloader never gets it and the flash stays as it was.
        if (model.silentFrom && model.received >= model.silentFrom) {
            umockdev_ioctl_client_complete(client, arg->data_len, 0);
            return TRUE;
        }
        // After Leave the replies to this last report still go out below; it is the next write
        // that meets ENODEV.
        if (model.bootloader->handle(report) == emu::Bootloader::Next::Leave) model.leftBootloader = true;
        // The replies go to the link the request came through, not to the controller's other
        // interfaces. Each one puts its own byte into the pty, so two replies leave the node
        // readable until both are read.
        for (const Report &reply : model.sent) {
            replies.push_back(reply);
            signalReadable();
        }
        model.sent.clear();
        umockdev_ioctl_client_complete(client, arg->data_len, 0);
        deliver();
        return TRUE;
    }

    gboolean read(UMockdevIoctlClient *client) {
        std::lock_guard lock(model.mutex);
        // Only one read can wait per node, as pendingRead has room for one client; a second gets
        // EBUSY and leaves the first waiting.
        if (pendingRead) {
            umockdev_ioctl_client_complete(client, -1, EBUSY);
            return TRUE;
        }
        // Completed now if a reply waits, else when the device sends one.
        pendingRead = client;
        g_object_ref(client);
        deliver();
        return TRUE;
    }

    // Hands the oldest reply to a waiting read, or tells it the device is
    // gone. Called with the model's mutex held.
    void deliver() {
        if (!pendingRead) return;
        if (gone) {
            umockdev_ioctl_client_complete(pendingRead, -1, ENODEV);
        } else if (!replies.empty()) {
            UMockdevIoctlData *arg = umockdev_ioctl_client_get_arg(pendingRead);
            // A read shorter than the report gets its beginning and the rest is dropped, since the
            // whole reply leaves the queue.
            int n = std::min<int>(arg->data_len, replies.front().size());
            std::copy(replies.front().begin(), replies.front().begin() + n, arg->data);
            replies.pop_front();
            // Takes one byte out for the one reply handed over, so that poll() sees as many bytes
            // as there are replies left.
            char token;
            (void)!::read(slave, &token, 1);
            umockdev_ioctl_client_complete(pendingRead, n, 0);
        } else {
            // Nothing to hand over yet: the read stays pending, with its reference, until write()
            // or vanish() calls deliver() again.
            return;
        }
        g_object_unref(pendingRead);
        pendingRead = nullptr;
    }

    void signalReadable() {
        char token = 'r';
        (void)!::write(master, &token, 1);
    }

    void vanish() {
        std::lock_guard lock(model.mutex);
        gone = true;
        // The byte is not taken out again, because deliver() reads none once gone is set. The node
        // therefore stays readable, and each later read fails with ENODEV.
        signalReadable();  // wakes a poll, whose read then fails
        deliver();
        for (UMockdevIoctlClient *held : heldWrites) {
            umockdev_ioctl_client_complete(held, -1, ENODEV);
            g_object_unref(held);
        }
        heldWrites.clear();
    }

    std::string node;
    DeviceModel &model;
    int master = -1, slave = -1;
    UMockdevIoctlBase *handler = nullptr;
    std::deque<Report> replies;
    UMockdevIoctlClient *pendingRead = nullptr;
    std::vector<UMockdevIoctlClient *> heldWrites;
    bool gone = false;
};

Testbed::Testbed() : testbed_(umockdev_testbed_new()) {
    // Without the preloaded library, programs would look at the machine's real /dev and /sys
    // instead of the testbed, so the tests stop here.
    if (!umockdev_in_mock_environment()) throw std::runtime_error("not under umockdev-wrapper (libumockdev-preload)");
}

Testbed::~Testbed() { g_object_unref(testbed_); }

std::string Testbed::root() const {
    gchar *dir = umockdev_testbed_get_root_dir(testbed_);
    std::string out = dir;
    g_free(dir);
    return out;
}

void Testbed::add(const std::string &records) {
    GError *error = nullptr;
    check(umockdev_testbed_add_from_string(testbed_, records.c_str(), &error), error, "add_from_string");
}

void Testbed::remove(const std::vector<std::string> &sysfsPaths) {
    // All the uevents go out while the devices still exist; only then are they taken away. Callers
    // list children before their parents.
    for (const auto &path : sysfsPaths) umockdev_testbed_uevent(testbed_, path.c_str(), "remove");
    for (const auto &path : sysfsPaths) umockdev_testbed_remove_device(testbed_, path.c_str());
}

// Adds a HID device with other ids but the same report descriptor. No Link is attached, so nothing
// emulates answers on its node; it is there to be passed over.
void Testbed::plugOtherDevice() {
    int port = nextUsbPort();
    std::string usb = std::string(kBusPath) + format("/1-%d", port);
    std::string intf = usb + format("/1-%d:1.0", port);
    add(usbDeviceRecord(usb, 0x046D, 0xC31C, "KB0001", "Keyboard", port) + usbInterfaceRecord(intf, 0) +
        hidRecords(intf, 0x046D, 0xC31C, "KB0001", 0, nextHidInstance(), nextHidraw(), "Keyboard"));
}

Controller::Controller(Testbed &testbed, Options options)
    : testbed_(testbed), options_(std::move(options)), model_(std::make_unique<DeviceModel>()) {
    plug();
}

Controller::~Controller() {
    // Completes reads and writes that still wait, which would otherwise never be answered once the
    // links are destroyed.
    if (plugged()) unplug();
}

std::string Controller::usbPath() const { return std::string("/sys") + kBusPath + format("/1-%d", port_); }
std::string Controller::interfacePath(int interface) const {
    return usbPath() + format("/1-%d:1.%d", port_, interface);
}

void Controller::plug() {
    if (plugged()) return;
    // Each plug takes new port, instance and hidraw numbers from the testbed, so nodes() must be
    // asked again after a replug.
    port_ = testbed_.nextUsbPort();
    {
        std::lock_guard lock(model_->mutex);
        model_->powerUp();
    }
    std::string records = usbDeviceRecord(usbPath().substr(4), 0x04D9, 0x8022, options_.serial, "Tessaro", port_);
    std::vector<int> numbers;
    std::vector<std::vector<std::string>> paths;
    for (int i = 0; i < options_.interfaces; ++i) {
        int instance = testbed_.nextHidInstance();
        numbers.push_back(testbed_.nextHidraw());
        std::string hid = interfacePath(i) + format("/0003:04D9:8022.%04X", instance);
        // Ordered from child to parent for Testbed::remove(). The interface path must stay last,
        // because unplugInterface() finds the entry by it.
        paths.push_back({hid + format("/hidraw/hidraw%d", numbers.back()), hid, interfacePath(i)});
        records += usbInterfaceRecord(interfacePath(i).substr(4), i) + hidRecords(interfacePath(i).substr(4), 0x04D9,
                                                                                  0x8022, options_.serial, i, instance,
                                                                                  numbers.back(), "Maker Tessaro");
    }
    testbed_.add(records);
    for (std::size_t i = 0; i < numbers.size(); ++i) {
        links_.push_back(std::make_unique<Link>(testbed_.get(), format("/dev/hidraw%d", numbers[i]), *model_));
        interfaces_.push_back({links_.back().get(), paths[i]});
    }
}

// Takes away one interface and leaves the USB device and the port in place, so plugged() stays
// true even after the last interface is gone. An interface that is not there is ignored.
void Controller::unplugInterface(int interface) {
    auto it = std::find_if(interfaces_.begin(), interfaces_.end(),
                           [&](const Interface &i) { return i.sysfsPaths.back() == interfacePath(interface); });
    if (it == interfaces_.end()) return;
    it->link->vanish();
    testbed_.remove(it->sysfsPaths);
    interfaces_.erase(it);
}

void Controller::unplug() {
    // The links fail their requests before the records go. The Link objects stay in links_, so a
    // program that still has the old node open keeps getting ENODEV.
    for (const auto &i : interfaces_) i.link->vanish();
    std::vector<std::string> paths;
    for (const auto &i : interfaces_) paths.insert(paths.end(), i.sysfsPaths.begin(), i.sysfsPaths.end());
    paths.push_back(usbPath());
    testbed_.remove(paths);
    interfaces_.clear();
    port_ = 0;
}

// The number counts reports since the Controller was made. With 20, reports 1 to 19 are answered
// and the 20th and later are only accepted; a number already passed works from the next report on,
// and 0 ends the silence.
void Controller::stopAnsweringAt(int report) {
    std::lock_guard lock(model_->mutex);
    model_->silentFrom = report;
}

// Counts like stopAnsweringAt(), but the write itself waits from that report on. Setting 0 lets
// new writes through, yet those already held wait until the unplug.
void Controller::stopTakingReportsAt(int report) {
    std::lock_guard lock(model_->mutex);
    model_->heldFrom = report;
}

// Port 0 stands for unplugged, so nextUsbPort() must not hand it out.
bool Controller::plugged() const { return port_ != 0; }

std::vector<std::string> Controller::nodes() const {
    std::vector<std::string> out;
    for (const auto &i : interfaces_) out.push_back(i.link->node);
    return out;
}

std::vector<unsigned char> Controller::flash() const {
    // The bytes are copied while the mutex is held, so no report can change the flash halfway
    // through.
    std::lock_guard lock(model_->mutex);
    auto all = model_->flash.pages(0, isp::device::kPages);
    return {all.begin(), all.end()};
}

int Controller::reportsReceived() const {
    std::lock_guard lock(model_->mutex);
    return model_->received;
}

// Returns false if the bound passes first. Unanswered reports count, held ones do not, so waiting
// for a report that stopTakingReportsAt() holds back runs into the bound.
bool Controller::awaitReports(int count, std::chrono::milliseconds bound) const {
    std::unique_lock lock(model_->mutex);
    return model_->receivedMore.wait_for(lock, bound, [&] { return model_->received >= count; });
}

bool Controller::startedUserProgram() const {
    std::lock_guard lock(model_->mutex);
    // Stays true after an unplug, until the next plug() powers the model up again.
    return model_->leftBootloader;
}

}  // namespace testsupport
