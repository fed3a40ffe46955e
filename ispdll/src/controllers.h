#pragma once
// Every attached controller, real or emulated, in one order: the order in
// which a connect tries them.
#include <memory>
#include <string>
#include <vector>

#include "ispdll/src/transport.h"

namespace isp {

struct Attached {
    std::string where;   // the hidraw node or the bus socket
    std::string serial;  // "" when it has none
    bool emulated = false;
};

// Real controllers first, then emulated ones; each kind by `where`, with
// numbers in it compared by value (hidraw2 before hidraw10, emu-999 before
// emu-1000). *notes collects what could not be looked at.
std::vector<Attached> attachedControllers(Notes *notes);
std::unique_ptr<Transport> openAttached(const Attached &controller, Notes *notes);

// What the latest look at the attached controllers passed over (entries of
// the virtual bus not trusted as descriptions), and what the wait under way
// or last made had to do without (a watch, and so it looks again on a
// timer), one line each: for a tool's -v, never an error. One record for
// the process, as the library is one per process.
std::string lookNotes();
// A wait's notes last from its start to the next wait, or to the next look
// made outside any wait.
void beginWaitNotes();
void endWaitNotes();
void addWaitNote(const std::string &line);
// The last LoadFile's notes: the entries of the trusted-key folders that are
// no key. They last until the next LoadFile.
void setKeyNotes(const std::vector<std::string> &lines);

// a before b in that order, numbers by value.
bool naturalLess(const std::string &a, const std::string &b);

}  // namespace isp
