#pragma once
// The controller's bootloader: decodes requests and drives the flash.
// Transport, pacing and report-level faults belong to the caller.
#include <chrono>
#include <functional>
#include <optional>

#include "emulator/app_record.h"
#include "emulator/flash_memory.h"
#include "protocol/protocol.h"

namespace emu {

// A real controller's pace: one report per 1 ms frame each way, the
// flash's own busy time per page, and the time its CPU takes to hash a page
// with SHA-256 (see emulator/timeline.h for the figures).
struct Timing {
    std::chrono::microseconds frame{1000};
    std::chrono::microseconds pageErase{3000};
    std::chrono::microseconds pageProgram{1000};
    std::chrono::microseconds pageHash{2000};
};

struct FlashFaults {
    std::optional<std::size_t> eraseFailPage;   // erase of this page fails
    std::optional<std::size_t> bitflipAddress;  // flipped after its page is programmed
    // The N-th write to the record's pages (from 1: an erase that drops it,
    // or the write of a new one) stops half way and the power goes.
    std::optional<unsigned> recordCutAt;
};

// What the bootloader is: the protocol it speaks and the board it is for.
struct Identity {
    std::uint8_t protocol = isp::proto::kProtocolVersion;
    std::uint16_t board = 1;
};

class Bootloader {
public:
    using Send = std::function<void(const isp::proto::Report &)>;
    using Busy = std::function<void(std::chrono::microseconds)>;

    enum class Next {
        Stay,      // keep serving
        Leave,     // the user program was started: the device detaches
        Restart,   // the bootloader restarted: a USB device enumerates anew
        PowerCut,  // power was lost in the middle of a page write
    };

    Bootloader(FlashMemory &flash, Timing timing, FlashFaults faults, Send send, Busy busy, Identity identity = {});

    // Makes the record say that the region, as the flash holds it now, is
    // the verified application of `version` (the emulator's --app-version).
    // False when the power cut fault fired or the flash file failed.
    bool keep(const isp::proto::HeldVersion &version);

    Next handle(const isp::proto::Report &request);
    // The next page write stops half way and the power goes.
    void armPowerCut() { powerCutArmed_ = true; }
    bool appValid() const { return appValid_ || record_.has_value(); }

private:
    using Command = isp::proto::Command;
    using Status = isp::proto::Status;

    void reply(Command command, std::uint8_t seq, Status status, std::uint16_t done = 0, std::uint16_t total = 0,
               std::uint32_t crc = 0);
    // Status for a page range, or Ok.
    static Status checkPages(std::uint32_t first, std::uint32_t count);
    Next info(std::uint8_t seq);
    Next erase(std::uint8_t seq, std::uint16_t first, std::uint16_t count);
    Next program(std::uint8_t seq, std::uint32_t address, std::uint32_t length);
    Next data(const isp::proto::Report &request);
    Next verify(std::uint8_t seq, const isp::proto::VerifyRequest &request);
    Next start(std::uint8_t seq, std::uint8_t target);
    Next go(std::uint8_t seq);
    // Ends an open program session, leaving the application unstartable.
    void endSession();
    // What a restart of the bootloader clears: everything but the flash,
    // which it then reads its record from.
    void reset();
    // The record's updates, in the order that keeps it true: the old one is
    // gone before the region changes, a new one is whole or not there.
    enum class Commit { Done, Failed, PowerCut };
    Commit dropRecord();
    Commit writeRecord(const isp::proto::HeldVersion &version, std::uint32_t length, const isp::Sha256 &sha256);
    // One page operation on a record slot, the record-cut fault included.
    Commit recordPage(std::size_t slot, const std::array<std::uint8_t, device::kPageSize> *bytes);
    // The region still hashes as the record says (the time it takes counted).
    bool recordHolds();
    isp::Sha256 hashPages(std::uint16_t first, std::uint16_t count, std::uint8_t seq);
    Commit commitPage();

    FlashMemory &flash_;
    Timing timing_;
    FlashFaults faults_;
    Send send_;
    Busy busy_;

    enum class Programmed { None, Partial, Complete };
    Programmed programmed_ = Programmed::None;
    bool appValid_ = false;
    std::uint8_t startTarget_ = 0;
    bool powerCutArmed_ = false;
    Identity identity_;
    std::optional<HeldRecord> record_;
    unsigned recordWrites_ = 0;

    struct Write {
        std::uint8_t seq = 0;
        std::uint32_t address = 0;
        std::uint32_t length = 0;
        std::uint32_t received = 0;
        std::uint16_t committed = 0;  // pages
        std::array<std::uint8_t, device::kPageSize> page{};
        std::size_t pageFill = 0;
    };
    std::optional<Write> write_;
};

}  // namespace emu
