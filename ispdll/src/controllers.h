#pragma once
// Every controller attached to this machine, real or emulated, in one
// order: the order in which a connect tries them; and the session's Links
// over them (attachedLinks(), ispdll/src/links.h).
#include <memory>
#include <string>
#include <vector>

#include "ispdll/src/links.h"
#include "ispdll/src/look_notes.h"
#include "ispdll/src/transport.h"

namespace isp {

// Real controllers first, then emulated ones; each kind by `where`, with
// numbers in it compared by value (hidraw2 before hidraw10, emu-999 before
// emu-1000). *notes collects what could not be looked at; *record (if
// given) what the bus passed over.
std::vector<Attached> attachedControllers(Notes *notes, LookNotes *record = nullptr);
// The transport's serial() is that of the controller that answered the open.
std::unique_ptr<Transport> openAttached(const Attached &controller, Notes *notes);

// a before b in that order, numbers by value.
bool naturalLess(const std::string &a, const std::string &b);

}  // namespace isp
