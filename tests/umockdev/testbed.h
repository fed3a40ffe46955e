#pragma once
// Linux as a real controller meets it, without hardware: a umockdev testbed
// (sysfs, udev's database and uevents, device nodes) for this process and
// its children, into which emulated controllers are plugged. Needs
// libumockdev-preload (ctest runs these tests under umockdev-wrapper).
//
// A controller is a USB device 04d9:8022 with its serial, one or two HID
// interfaces, each with its hid device and hidraw node, as the kernel lays
// them out. The node's reports are answered by the emulated bootloader.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "emulator/flash_memory.h"

typedef struct _UMockdevTestbed UMockdevTestbed;

namespace testsupport {

class Testbed {
public:
    Testbed();
    ~Testbed();
    Testbed(const Testbed &) = delete;
    Testbed &operator=(const Testbed &) = delete;

    UMockdevTestbed *get() const { return testbed_; }
    std::string root() const;
    // The next free numbers, as the kernel hands them out.
    int nextHidraw() { return hidraw_++; }
    int nextUsbPort() { return port_++; }
    int nextHidInstance() { return instance_++; }
    // Adds devices from udev database text and announces each ("add").
    void add(const std::string &records);
    // Announces the removal of each device (given child first), then
    // removes it.
    void remove(const std::vector<std::string> &sysfsPaths);
    // A HID device of another vendor (a keyboard), with its hidraw node.
    void plugOtherDevice();

private:
    UMockdevTestbed *testbed_;
    int hidraw_ = 0, port_ = 1, instance_ = 1;
};

class Controller {
public:
    struct Options {
        std::string serial = "TS0001";
        int interfaces = 1;
    };
    Controller(Testbed &testbed, Options options);
    Controller(Testbed &testbed) : Controller(testbed, Options{}) {}
    ~Controller();
    Controller(const Controller &) = delete;
    Controller &operator=(const Controller &) = delete;

    // Plugs the controller in with fresh node numbers; its flash stays.
    void plug();
    // The controller goes away: its nodes stop answering, then the kernel
    // announces the removals, hidraw first, and the nodes are gone.
    void unplug();
    // From the report-th report received on, the device takes requests but
    // no longer answers (until it is plugged again, or this is called with
    // 0), as one whose cable is being pulled.
    void stopAnsweringAt(int report);
    // From the report-th report on, a write to the node waits and is never
    // taken, as when the device no longer accepts the OUT transfer: the
    // kernel's write waits. Writes waiting end (ENODEV) at the unplug.
    void stopTakingReportsAt(int report);
    // Removes one interface (and what hangs below it) only.
    void unplugInterface(int interface);
    bool plugged() const;

    // Device nodes of the current plug, one per interface.
    std::vector<std::string> nodes() const;
    // The whole flash, as the device holds it.
    std::vector<unsigned char> flash() const;
    // Reports the device has received since it was created.
    int reportsReceived() const;
    // Waits until it has received count reports; false if the bound passed first.
    bool awaitReports(int count, std::chrono::milliseconds bound) const;
    // True once the device left its bootloader for its user program.
    bool startedUserProgram() const;

    struct Link;  // one hidraw node and its emulated endpoint

private:
    std::string usbPath() const;
    std::string interfacePath(int interface) const;

    Testbed &testbed_;
    Options options_;
    std::unique_ptr<struct DeviceModel> model_;
    int port_ = 0;
    struct Interface {
        Link *link;
        std::vector<std::string> sysfsPaths;  // hidraw, hid device, USB interface
    };
    std::vector<Interface> interfaces_;         // of the current plug, while present
    std::vector<std::unique_ptr<Link>> links_;  // every plug's: descriptors may outlive a plug
};

}  // namespace testsupport
