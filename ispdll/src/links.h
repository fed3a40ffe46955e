#pragma once
// Where a session finds its controllers: the controllers attached to this
// machine (hidraw and the virtual bus, attachedLinks()), or the one link a
// program brought (givenLink(), isp::openSessionOver()). A session asks
// only this, so that one over a program's own link carries none of the
// machine's lookups with it.
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ispdll_transport.h"
#include "ispdll/src/look_notes.h"
#include "ispdll/src/notes.h"

namespace isp {

struct Attached {
    std::string where;   // the hidraw node, the bus socket, or the given link's where()
    std::string serial;  // "" when it has none or its link cannot tell
    bool emulated = false;
};

class Links {
public:
    // Wakes a waiting caller when a controller may have come (or gone).
    class Watch {
    public:
        virtual ~Watch() = default;
        // true: look again; false: the deadline passed first.
        virtual bool wait(std::chrono::steady_clock::time_point deadline) = 0;
    };

    virtual ~Links() = default;
    // Every controller there is, in the order a connect tries them. *notes
    // collects what could not be looked at; *record (if given) what was
    // passed over.
    virtual std::vector<Attached> attached(Notes *notes, LookNotes *record) = 0;
    // The link to one of them, its serial() that of the controller that
    // answered the open; nullptr with *notes saying why.
    virtual std::unique_ptr<Transport> open(const Attached &controller, Notes *notes) = 0;
    // A watch from here on; with departures, it also wakes as one goes.
    virtual std::unique_ptr<Watch> watch(LookNotes *notes, bool departures) = 0;
};

// The controllers attached to this machine (ispdll/src/controllers.h).
std::unique_ptr<Links> attachedLinks();
// The one link a program brought, opened once: a session that let go of it
// finds it no more.
std::unique_ptr<Links> givenLink(std::unique_ptr<Transport> link);

}  // namespace isp
