/*
 * Emulates a flash bootloader: handle() takes one report, answers through send_ and returns what
 * its caller must do next, which is to stay, restart, leave or act out a power cut. A normal
 * update runs Erase, Program, Data until the announced length is in, Verify, Start and Go. write_
 * holds the open Program session; programmed_ and appValid_ carry its outcome on to Verify and
 * Start, and startTarget_ carries the choice to Go. Only the record in flash outlives reset(): it
 * is dropped before application pages change and written again after the whole application has
 * been hashed.
 */
#include "emulator/bootloader.h"

#include <algorithm>

#include "protocol/crc32.h"

namespace emu {

namespace proto = isp::proto;

Bootloader::Bootloader(FlashMemory &flash, Timing timing, FlashFaults faults, Send send, Busy busy, Identity identity)
    : flash_(flash),
      timing_(timing),
      faults_(faults),
      send_(std::move(send)),
      busy_(std::move(busy)),
      identity_(identity) {
    reset();
}

void Bootloader::reply(Command command, std::uint8_t seq, Status status, std::uint16_t done, std::uint16_t total,
                       std::uint32_t crc) {
    send_(proto::makeProgressReply(command, seq, status, done, total, crc));
}

Bootloader::Status Bootloader::checkPages(std::uint32_t first, std::uint32_t count) {
    // Past the end of the flash is BadAddress; inside the flash but beyond the application is
    // Protected. With 256 pages, first 255 and count 2 end at 257 and give BadAddress, while page
    // 254 alone, a record slot, gives Protected.
    if (count == 0 || first + count > device::kPages) return Status::BadAddress;
    if (first + count > device::kAppPages) return Status::Protected;
    return Status::Ok;
}

Bootloader::Next Bootloader::handle(const proto::Report &r) {
    const std::uint8_t seq = r[1];
    // Tested before the cast and before any session handling, so an unknown command leaves an open
    // session as it is. The answer goes out under Info with the request's own sequence number.
    if (!proto::isKnownCommand(r[0])) {
        send_(proto::makeReply(Command::Info, seq, Status::BadCommand));
        return Next::Stay;
    }
    const auto command = static_cast<Command>(r[0]);
    // A handshake, erase or new program means its host has given up the
    // open session: one that died or timed out never sends Abort.
    if (command == Command::Info || command == Command::Erase || command == Command::Program) endSession();
    // Commands such as Verify, Start and Go are refused while a Program is open, but do not end
    // it.
    if (write_ && command != Command::Data && command != Command::Abort) {
        reply(command, seq, Status::Busy);
        return Next::Stay;
    }
    switch (command) {
    case Command::Info: return info(seq);
    case Command::Erase: return erase(seq, isp::get16(r, 4), isp::get16(r, 6));
    case Command::Program: return program(seq, isp::get32(r, 4), isp::get32(r, 8));
    case Command::Data: return data(r);
    case Command::Verify: {
        auto request = proto::decodeVerify(r);
        // A protocol 1 bootloader knows only the CRC-32 form.
        if (identity_.protocol < 2) request.form = proto::kVerifyCrc32;
        return verify(seq, request);
    }
    case Command::Start: return start(seq, r[4]);
    case Command::Go: return go(seq);
    case Command::Abort:
        // Abort is answered Ok whether or not a session was open.
        endSession();
        reply(Command::Abort, seq, Status::Ok);
        return Next::Stay;
    }
    return Next::Stay;
}

void Bootloader::endSession() {
    // Pages already committed stay in the flash, so the image counts as partial and a later Verify
    // cannot make it startable.
    if (write_) programmed_ = Programmed::Partial;
    write_.reset();
}

// Forgets what a restart would forget and reads the record again from flash. That record is how an
// application verified before the restart can still be started after it.
void Bootloader::reset() {
    write_.reset();
    programmed_ = Programmed::None;
    appValid_ = false;
    startTarget_ = 0;
    record_.reset();
    if (identity_.protocol >= 2) record_ = readRecord(flash_);
}

Bootloader::Commit Bootloader::recordPage(std::size_t slot, const std::array<std::uint8_t, device::kPageSize> *bytes) {
    const std::size_t page = kFirstRecordPage + slot;
    // Each erase and each program of a slot counts as one write, starting at 1, and the counter is
    // not cleared by reset(). The chosen write reaches only the first half of the page, and the
    // cut is reported whatever the flash returned.
    const bool cut = faults_.recordCutAt == ++recordWrites_;
    const std::size_t length = cut ? device::kPageSize / 2 : device::kPageSize;
    bool ok = true;
    if (bytes) {
        busy_(timing_.pageProgram);
        ok = flash_.programPage(page, std::span(*bytes).first(length));
    } else {
        busy_(timing_.pageErase);
        ok = flash_.erasePage(page, length);
    }
    if (cut) return Commit::PowerCut;
    return ok ? Commit::Done : Commit::Failed;
}

Bootloader::Commit Bootloader::dropRecord() {
    // Whatever protocol it speaks now: a record a protocol 2 bootloader left
    // would otherwise describe an image it no longer holds.
    record_.reset();
    // Both slots, so that an older record cannot come back once the newer is gone.
    for (std::size_t slot = 0; slot < kRecordSlots; ++slot) {
        auto page = flash_.pages(kFirstRecordPage + slot, 1);
        // Looks at the raw bytes rather than decoding, since a half-written slot is no valid
        // record yet still needs erasing. A blank slot costs no time and is not counted as a
        // write.
        if (std::all_of(page.begin(), page.end(), [](std::uint8_t b) { return b == 0xFF; })) continue;
        if (Commit c = recordPage(slot, nullptr); c != Commit::Done) return c;
    }
    return Commit::Done;
}

Bootloader::Commit Bootloader::writeRecord(const proto::HeldVersion &version, std::uint32_t length,
                                           const isp::Sha256 &sha256) {
    // Into the slot that does not hold the newest record: a cut leaves that one.
    const auto held = readRecord(flash_);
    // A record held in slot 0 sends the new one to slot 1 and the reverse. With none held, slot 0
    // gets sequence 1.
    const std::size_t slot = held ? 1 - held->slot : 0;
    AppRecord record{held ? held->record.sequence + 1 : 1, version, length, sha256};
    if (Commit c = recordPage(slot, nullptr); c != Commit::Done) return c;
    const auto bytes = encodeRecord(record);
    if (Commit c = recordPage(slot, &bytes); c != Commit::Done) return c;
    // Read back through the normal selection: the new record must be valid, win over the other
    // slot and match in every field, otherwise the write counts as failed.
    record_ = readRecord(flash_);
    return record_ && record_->record == record ? Commit::Done : Commit::Failed;
}

// Records the application region as the flash holds it now, with no digest to compare it to. A
// power cut is reported as false, like other failures.
bool Bootloader::keep(const proto::HeldVersion &version) {
    if (dropRecord() != Commit::Done) return false;
    return writeRecord(version, device::kAppSize, hashRegion(flash_, device::kAppSize)) == Commit::Done;
}

isp::Sha256 Bootloader::hashPages(std::uint16_t first, std::uint16_t count, std::uint8_t seq) {
    constexpr std::uint16_t kPagesPerReport = 64;  // a progress reply costs a frame
    isp::Sha256Builder hash;
    for (std::uint16_t done = 0; done < count;) {
        // For 150 pages the steps are 64, 64 and 22, with Progress sent at 64 and 128. The final
        // reply is left to the caller, which knows whether the digest matched.
        std::uint16_t step = std::min<std::uint16_t>(kPagesPerReport, count - done);
        busy_(timing_.pageHash * step);
        hash.add(flash_.pages(first + done, step));
        done += step;
        if (done < count) reply(Command::Verify, seq, Status::Progress, done, count);
    }
    return hash.finish();
}

// Hashes the flash again instead of relying on the record alone, so an application altered since
// it was recorded is not started.
bool Bootloader::recordHolds() {
    if (!record_) return false;
    busy_(timing_.pageHash * (record_->record.length / device::kPageSize));
    return hashRegion(flash_, record_->record.length) == record_->record.sha256;
}

Bootloader::Next Bootloader::info(std::uint8_t seq) {
    proto::DeviceInfo i;
    i.bootloaderVersion = 1;
    i.pageSize = device::kPageSize;
    i.appPages = device::kAppPages;
    i.flashSize = device::kFlashSize;
    i.appValid = appValid();
    i.protocolVersion = identity_.protocol;
    i.board = identity_.board;
    if (record_) i.held = record_->record.version;
    send_(proto::makeInfoReply(seq, i));
    return Next::Stay;
}

Bootloader::Next Bootloader::erase(std::uint8_t seq, std::uint16_t first, std::uint16_t count) {
    // A refused range returns before the record, appValid_ and startTarget_ are touched.
    if (Status s = checkPages(first, count); s != Status::Ok) {
        reply(Command::Erase, seq, s);
        return Next::Stay;
    }
    appValid_ = false;
    programmed_ = Programmed::None;
    startTarget_ = 0;
    // The record goes before the first page does, so a cut during the erase cannot leave a record
    // describing an image that is no longer there.
    switch (dropRecord()) {
    case Commit::Done: break;
    case Commit::PowerCut: return Next::PowerCut;
    case Commit::Failed: reply(Command::Erase, seq, Status::FlashError, first, count); return Next::Stay;
    }
    for (std::uint16_t i = 0; i < count; ++i) {
        const std::size_t page = first + i;
        busy_(timing_.pageErase);
        // The chosen faulty page fails without being erased, and the pages before it stay erased.
        // The reply names the failing page itself: first 10 and count 4 failing on the third page
        // reports 12 of 4, where Progress would give a count done.
        if (faults_.eraseFailPage == page || !flash_.erasePage(page)) {
            reply(Command::Erase, seq, Status::FlashError, static_cast<std::uint16_t>(page), count);
            return Next::Stay;
        }
        // Four pages give Progress 1, 2 and 3; the fourth is covered by the Ok below.
        if (i + 1 < count) reply(Command::Erase, seq, Status::Progress, i + 1, count);
    }
    reply(Command::Erase, seq, Status::Ok, count, count);
    return Next::Stay;
}

Bootloader::Next Bootloader::program(std::uint8_t seq, std::uint32_t address, std::uint32_t length) {
    Status s = Status::Ok;
    if (length == 0 || address % device::kPageSize || length % device::kPageSize) s = Status::BadLength;
    else s = checkPages(address / device::kPageSize, length / device::kPageSize);
    if (s != Status::Ok) {
        reply(Command::Program, seq, s);
        return Next::Stay;
    }
    appValid_ = false;
    // Partial from the outset; only the last byte of the session's data in data() makes it
    // Complete.
    programmed_ = Programmed::Partial;
    startTarget_ = 0;
    switch (dropRecord()) {
    case Commit::Done: break;
    case Commit::PowerCut: return Next::PowerCut;
    case Commit::Failed:
        reply(Command::Program, seq, Status::FlashError, static_cast<std::uint16_t>(address / device::kPageSize));
        return Next::Stay;
    }
    // The sequence number is kept because the later progress, failure and completion replies
    // answer this Program, not the Data reports that trigger them.
    write_ = Write{seq, address, length};
    reply(Command::Program, seq, Status::Ok);
    return Next::Stay;
}

Bootloader::Next Bootloader::data(const proto::Report &r) {
    // Each Data report names the offset it starts at, which must equal the bytes received so far.
    // A lost or repeated report therefore ends the session, and programmed_ stays Partial as
    // program() set it.
    if (!write_ || isp::get16(r, 2) != write_->received) {
        reply(Command::Data, r[1], Status::BadSequence);
        write_.reset();
        return Next::Stay;
    }
    Write &w = *write_;
    // The last report may hold more than is still wanted; with 10 bytes left only 10 are taken.
    std::size_t n = std::min<std::size_t>(proto::kDataPayload, w.length - w.received);
    for (std::size_t i = 0; i < n; ++i) {
        w.page[w.pageFill++] = r[proto::kDataHeader + i];
        ++w.received;
        // The length is a whole number of pages, so the last byte also fills a page and nothing
        // stays behind in the buffer.
        if (w.pageFill < device::kPageSize) continue;
        switch (commitPage()) {
        case Commit::Done: break;
        case Commit::PowerCut: return Next::PowerCut;
        case Commit::Failed:
            // committed does not count the failed page, so the sum names it: a session starting at
            // page 3 with 2 pages committed reports page 5.
            reply(Command::Program, w.seq, Status::FlashError,
                  static_cast<std::uint16_t>(w.address / device::kPageSize + w.committed),
                  static_cast<std::uint16_t>(w.length / device::kPageSize));
            // Ended only after the reply, because w refers into write_.
            endSession();
            return Next::Stay;
        }
    }
    if (w.received == w.length) {
        reply(Command::Program, w.seq, Status::Ok, w.committed,
              static_cast<std::uint16_t>(w.length / device::kPageSize));
        programmed_ = Programmed::Complete;
        write_.reset();
    }
    return Next::Stay;
}

Bootloader::Commit Bootloader::commitPage() {
    Write &w = *write_;
    const std::size_t page = w.address / device::kPageSize + w.committed;
    busy_(timing_.pageProgram);
    // An armed cut programs half the page and stops without a reply.
    if (powerCutArmed_) {
        flash_.programPage(page, std::span(w.page).first(device::kPageSize / 2));
        return Commit::PowerCut;
    }
    if (!flash_.programPage(page, w.page)) return Commit::Failed;
    // The bit is flipped after the page went in, so the host still sees normal progress and the
    // damage shows only when the page is verified.
    if (faults_.bitflipAddress && *faults_.bitflipAddress / device::kPageSize == page &&
        !flash_.flipBit(*faults_.bitflipAddress))
        return Commit::Failed;
    w.pageFill = 0;
    ++w.committed;
    const auto total = static_cast<std::uint16_t>(w.length / device::kPageSize);
    // The last page sends no Progress; data() answers it with the final Ok.
    if (w.committed < total) reply(Command::Program, w.seq, Status::Progress, w.committed, total);
    return Commit::Done;
}

Bootloader::Next Bootloader::verify(std::uint8_t seq, const proto::VerifyRequest &v) {
    const std::uint16_t first = v.firstPage, count = v.pageCount;
    if (Status s = checkPages(first, count); s != Status::Ok) {
        reply(Command::Verify, seq, s);
        return Next::Stay;
    }
    // A verify can make the application startable only if it covers every application page and a
    // Program ran to its end.
    const bool whole = first == 0 && count == device::kAppPages && programmed_ == Programmed::Complete;
    if (v.form == proto::kVerifySha256) {
        const isp::Sha256 digest = hashPages(first, count, seq);
        const bool match = digest == v.sha256;
        // A match on just part of the application also clears a validity gained earlier.
        appValid_ = match && whole;
        // Kept only for an application programmed in full since the record
        // was dropped: a verify alone never makes one.
        if (appValid_) {
            // The record is written before the answer, so the host hears Ok only once the record
            // has been read back.
            switch (writeRecord(v.version, device::kAppSize, digest)) {
            case Commit::Done: break;
            case Commit::PowerCut: return Next::PowerCut;
            case Commit::Failed:
                appValid_ = false;
                reply(Command::Verify, seq, Status::FlashError, count, count);
                return Next::Stay;
            }
        }
        send_(proto::makeVerifyShaReply(seq, match ? Status::Ok : Status::VerifyMismatch, count, count, digest));
        return Next::Stay;
    }
    constexpr std::uint16_t kPagesPerReport = 64;  // a progress reply costs a frame
    std::uint32_t crc = 0;
    for (std::uint16_t done = 0; done < count;) {
        std::uint16_t step = std::min<std::uint16_t>(kPagesPerReport, count - done);
        // Each step carries on from the CRC of the one before, so the result equals one CRC over
        // the whole range.
        crc = isp::crc32(flash_.pages(first + done, step), crc);
        done += step;
        if (done < count) reply(Command::Verify, seq, Status::Progress, done, count);
    }
    const bool match = crc == v.crc;
    // This form writes no record, so the validity it gives is lost at the next reset().
    appValid_ = match && whole;
    reply(Command::Verify, seq, match ? Status::Ok : Status::VerifyMismatch, count, count, crc);
    return Next::Stay;
}

Bootloader::Next Bootloader::start(std::uint8_t seq, std::uint8_t target) {
    Status s = Status::Ok;
    // Verified since the last reset, or kept from before it and still whole.
    if (target == 2 && !appValid_ && !recordHolds()) s = Status::NotVerified;
    else if (target != 1 && target != 2) s = Status::BadAddress;
    // A refused Start also clears a target accepted earlier, so Go cannot act on it. Target 1
    // needs no verified application; for target 2 the costly recordHolds() runs only when
    // appValid_ is false.
    startTarget_ = s == Status::Ok ? target : 0;
    reply(Command::Start, seq, s);
    return Next::Stay;
}

Bootloader::Next Bootloader::go(std::uint8_t seq) {
    if (startTarget_ == 0) {
        reply(Command::Go, seq, Status::BadSequence);
        return Next::Stay;
    }
    // The answer goes out first, since both ways on from here leave the present run. Target 2
    // leaves the bootloader, and target 1 resets its state and restarts it.
    reply(Command::Go, seq, Status::Ok);
    if (startTarget_ == 2) return Next::Leave;
    reset();
    return Next::Restart;
}

}  // namespace emu
