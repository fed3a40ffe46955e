#pragma once
// The faults both the library's tests and the window's end-to-end tests
// inject through the emulator, with where each one stops a flash.
//
// Reports the emulator counts in a flash of the demo image: 1 info, 2 erase,
// 3 program, 4..266 data, 267 verify, 268 start, 269 go.
#include <ostream>
#include <vector>

namespace testsupport {

// The stage a flash fails in; None: it is verified in full, and the start
// is not the window's to report.
enum class FailingStage { Erase, Program, Verify, None };

struct InjectedFault {
    const char *name;
    const char *spec;  // the emulator's --fault argument
    FailingStage stage;
    const char *reason;  // found in the library's error text
    friend void PrintTo(const InjectedFault &f, std::ostream *os) { *os << f.spec; }
};

inline const std::vector<InjectedFault> &injectedFaults() {
    static const std::vector<InjectedFault> faults = {
        {"erase_fails", "erase-fail@17", FailingStage::Erase, "flash error at page 17"},
        {"gone_at_erase", "vanish@2", FailingStage::Erase, "gone"},
        {"silent_at_erase", "stall@2", FailingStage::Erase, "stopped answering"},
        {"garbage_for_erase", "garbage@2", FailingStage::Erase, "garbled"},
        {"gone_at_program", "vanish@3", FailingStage::Program, "gone"},
        {"unplugged_mid_program", "vanish@60", FailingStage::Program, "gone"},
        {"silent_mid_program", "stall@60", FailingStage::Program, "stopped answering"},
        {"power_cut_mid_page", "cut@60", FailingStage::Program, "gone"},
        {"gone_at_last_data", "vanish@266", FailingStage::Program, "gone"},
        {"gone_at_verify", "vanish@267", FailingStage::Verify, "gone"},
        {"bit_flipped", "bitflip@1000", FailingStage::Verify, "verify mismatch"},
        {"gone_at_start", "vanish@268", FailingStage::None, ""},
    };
    return faults;
}

// Those that fail one of the library's three long operations.
inline std::vector<InjectedFault> faultsFailingAStage() {
    std::vector<InjectedFault> failing;
    for (const auto &f : injectedFaults())
        if (f.stage != FailingStage::None) failing.push_back(f);
    return failing;
}

}  // namespace testsupport
