/*
 * Lists the controllers on this machine, opens one from its list entry, and offers both, with a
 * wait for arrivals, as a Links object. The emulated flag set while listing later decides which
 * kind of transport openAttached opens at the entry's where. MachineLinks keeps no state, so each
 * call looks at the machine afresh.
 */
#include "ispdll/src/controllers.h"

#include <algorithm>
#include <cctype>

#include "ispdll/src/arrival_watch.h"

namespace isp {
// Walks both strings together, taking a run of digits as one number and other characters singly.
// Runs are compared as text, not converted, so a long one cannot overflow.
bool naturalLess(const std::string &a, const std::string &b) {
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (std::isdigit(static_cast<unsigned char>(a[i])) && std::isdigit(static_cast<unsigned char>(b[j]))) {
            std::size_t ei = i, ej = j;
            while (ei < a.size() && std::isdigit(static_cast<unsigned char>(a[ei]))) ++ei;
            while (ej < b.size() && std::isdigit(static_cast<unsigned char>(b[ej]))) ++ej;
            // Equal values with leading zeros fall through to the plain text order below.
            auto na = a.substr(i, ei - i), nb = b.substr(j, ej - j);
            // For a run of zeros find_first_not_of gives npos, which min turns into the whole run:
            // "0" and "00" both become empty and count as equal.
            na.erase(0, std::min(na.find_first_not_of('0'), na.size()));
            nb.erase(0, std::min(nb.find_first_not_of('0'), nb.size()));
            // Without leading zeros the longer run is the larger number: "2" comes before "10"
            // because 1 < 2.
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
    // Strings that differ only in leading zeros, such as "a01" and "a1", still get a fixed order
    // here.
    return a < b;
}

std::vector<Attached> attachedControllers(Notes *notes, LookNotes *record) {
    std::vector<Attached> real, emulated;
    std::vector<std::string> passedOver;
    for (const auto &node : hidControllerNodes(notes)) real.push_back({node, hidSerial(node), false});
    for (const auto &v : virtualControllers(notes, &passedOver)) emulated.push_back({v.socket, v.serial, true});
    if (record) record->looked(std::move(passedOver));
    auto byWhere = [](const Attached &x, const Attached &y) { return naturalLess(x.where, y.where); };
    // Each kind is sorted before they are joined, which keeps real controllers ahead whatever the
    // names.
    std::sort(real.begin(), real.end(), byWhere);
    std::sort(emulated.begin(), emulated.end(), byWhere);
    real.insert(real.end(), emulated.begin(), emulated.end());
    return real;
}

std::unique_ptr<Transport> openAttached(const Attached &controller, Notes *notes) {
    return controller.emulated ? openVirtualController(controller.where, notes)
                               : openHidController(controller.where, notes);
}

namespace {

class ArrivalWait : public Links::Watch {
public:
    ArrivalWait(LookNotes *notes, bool departures) : watch_(notes, departures) {}
    bool wait(std::chrono::steady_clock::time_point deadline) override { return watch_.wait(deadline); }

private:
    ArrivalWatch watch_;
};

class MachineLinks : public Links {
public:
    std::vector<Attached> attached(Notes *notes, LookNotes *record) override {
        return attachedControllers(notes, record);
    }
    std::unique_ptr<Transport> open(const Attached &controller, Notes *notes) override {
        return openAttached(controller, notes);
    }
    std::unique_ptr<Watch> watch(LookNotes *notes, bool departures) override {
        return std::make_unique<ArrivalWait>(notes, departures);
    }
};

}  // namespace

std::unique_ptr<Links> attachedLinks() { return std::make_unique<MachineLinks>(); }

}  // namespace isp
