#pragma once
// One bootloader link: 64-byte reports each way, with timeouts. One backend
// per kind of link: hidapi for real controllers, the virtual bus for
// emulated ones.
#include <memory>
#include <string>
#include <vector>

#include "ispdll/shared/protocol.h"

namespace isp {

enum class Io { Ok, Timeout, Gone };

class Transport {
public:
    virtual ~Transport() = default;
    virtual Io send(const proto::Report &report, int timeoutMs) = 0;
    virtual Io receive(proto::Report &report, int timeoutMs) = 0;
    virtual std::string where() const = 0;
    virtual bool emulated() const = 0;
};

// Real controllers one by one: every attached controller's hidraw node, and
// opening one of them (locked against other programs for the transport's
// life; nullptr with *notes saying why when it cannot be had).
std::vector<std::string> hidControllerNodes(std::string *notes);
std::unique_ptr<Transport> openHidController(const std::string &node, std::string *notes);

// Emulated controllers the same way: each plugged one's socket and serial,
// and connecting to one of them (nullptr with *notes saying why).
// *passedOver (if given) gets a line for each entry of the bus that was
// not trusted as a description.
struct VirtualController {
    std::string socket, serial;
};
std::vector<VirtualController> virtualControllers(std::string *notes, std::vector<std::string> *passedOver = nullptr);
std::unique_ptr<Transport> openVirtualController(const std::string &socket, std::string *notes);

}  // namespace isp
