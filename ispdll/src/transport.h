#pragma once
// The library's own bootloader links (the Transport of ispdll_transport.h):
// one backend per kind of link, hidapi for real controllers, the virtual
// bus for emulated ones.
#include <memory>
#include <string>
#include <vector>

#include "ispdll_transport.h"
#include "ispdll/src/notes.h"

namespace isp {

// Real controllers one by one: every attached controller's hidraw node, and
// opening one of them (locked against other programs for the transport's
// life; nullptr with *notes saying why when it cannot be had).
std::vector<std::string> hidControllerNodes(Notes *notes);
// The USB serial number of the controller at a hidraw node, "" if none.
std::string hidSerial(const std::string &node);
std::unique_ptr<Transport> openHidController(const std::string &node, Notes *notes);

// Emulated controllers the same way: each plugged one's socket and serial,
// and connecting to one of them (nullptr with *notes saying why).
// *passedOver (if given) gets a line for each entry of the bus that was
// not trusted as a description.
struct VirtualController {
    std::string socket, serial;
};
std::vector<VirtualController> virtualControllers(Notes *notes, std::vector<std::string> *passedOver = nullptr);
std::unique_ptr<Transport> openVirtualController(const std::string &socket, Notes *notes);

}  // namespace isp
