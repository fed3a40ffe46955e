/*
 * Turns typed requests and replies into fixed 64-byte reports and back. A request starts from
 * request(), which zeroes the report and sets command and sequence number; a reply starts from
 * makeReply(), which also sets the reply flag and the status. The builders then write their fields
 * at fixed offsets, and whatever they leave alone stays zero, which the decoders read as CRC form,
 * no version or reserved. decodeReply() checks the four header bytes and keeps the raw report,
 * from which the Reply accessors later pick fields by the same offsets. An offset changed in a
 * builder must therefore change in its decoder too.
 */
#include "protocol/protocol.h"

#include <algorithm>

namespace isp::proto {

const char *statusText(Status status) {
    switch (status) {
    case Status::Ok: return "ok";
    case Status::Progress: return "in progress";
    case Status::Busy: return "device busy";
    case Status::BadCommand: return "bad command";
    case Status::BadAddress: return "address outside the application region";
    case Status::Protected: return "bootloader region is protected";
    case Status::FlashError: return "flash error";
    case Status::VerifyMismatch: return "verify mismatch";
    case Status::NotVerified: return "image not verified";
    case Status::BadSequence: return "out of sequence";
    case Status::BadLength: return "bad length";
    case Status::Aborted: return "aborted";
    }
    return "unknown status";
}

namespace {

// The status codes have a gap (0x02 is followed by 0x10), so a range check would let 0x03 through;
// the switch names each value instead. Casting first is well defined for any byte because the enum
// has a fixed underlying type. A new Status needs a case here, or decodeReply() drops replies that
// carry it.
bool isKnownStatus(std::uint8_t byte) {
    switch (static_cast<Status>(byte)) {
    case Status::Ok:
    case Status::Progress:
    case Status::Busy:
    case Status::BadCommand:
    case Status::BadAddress:
    case Status::Protected:
    case Status::FlashError:
    case Status::VerifyMismatch:
    case Status::NotVerified:
    case Status::BadSequence:
    case Status::BadLength:
    case Status::Aborted: return true;
    }
    return false;
}

Report request(Command command, std::uint8_t seq) {
    Report r{};
    r[0] = static_cast<std::uint8_t>(command);
    r[1] = seq;
    return r;
}

}  // namespace

bool isKnownCommand(std::uint8_t byte) {
    // Relies on the commands being numbered without gaps from Info (0x01) to Abort (0x08); a
    // command added past Abort needs the upper bound moved.
    return byte >= static_cast<std::uint8_t>(Command::Info) && byte <= static_cast<std::uint8_t>(Command::Abort);
}

Report makeInfo(std::uint8_t seq) { return request(Command::Info, seq); }

Report makeErase(std::uint8_t seq, std::uint16_t firstPage, std::uint16_t pageCount) {
    Report r = request(Command::Erase, seq);
    put16(r, 4, firstPage);
    put16(r, 6, pageCount);
    return r;
}

Report makeProgram(std::uint8_t seq, std::uint32_t address, std::uint32_t length) {
    Report r = request(Command::Program, seq);
    put32(r, 4, address);
    put32(r, 8, length);
    return r;
}

Report makeData(std::uint8_t seq, std::uint16_t offset, std::span<const std::uint8_t> payload) {
    Report r = request(Command::Data, seq);
    put16(r, 2, offset);
    // A payload over 60 bytes is cut without notice, so the caller has to split its data. A
    // shorter one leaves zeros behind it, and the report carries no count of the bytes that are
    // real.
    std::copy_n(payload.begin(), std::min(payload.size(), kDataPayload), r.begin() + kDataHeader);
    return r;
}

Report makeVerify(std::uint8_t seq, std::uint16_t firstPage, std::uint16_t pageCount, std::uint32_t expectedCrc) {
    Report r = request(Command::Verify, seq);
    put16(r, 4, firstPage);
    put16(r, 6, pageCount);
    put32(r, 8, expectedCrc);
    return r;
}

namespace {

// The verify request packs without gaps: CRC in bytes 8-11, form 12, version flag 13, version
// 14-19, digest 20-51.
constexpr std::size_t kVerifyForm = 12, kVerifyVersionFlag = 13, kVerifyVersion = 14, kVerifyDigest = 20;
constexpr std::size_t kReplyDigest = 12;
// The flash size fills bytes 10-13, so the valid flag comes at 14; the held version takes 18-23,
// three 16-bit numbers.
constexpr std::size_t kInfoValid = 14, kInfoHeldFlag = 15, kInfoBoard = 16, kInfoHeld = 18;

void putVersion(Report &r, std::size_t at, const HeldVersion &v) {
    put16(r, at, v.major);
    put16(r, at + 2, v.minor);
    put16(r, at + 4, v.patch);
}

HeldVersion getVersion(const Report &r, std::size_t flagAt, std::size_t at) {
    // Any flag other than exactly 1 yields an unknown version with zero numbers, whatever the
    // version bytes hold.
    if (r[flagAt] != 1) return {};
    return {true, get16(r, at), get16(r, at + 2), get16(r, at + 4)};
}

}  // namespace

Report makeVerifySha(std::uint8_t seq, std::uint16_t firstPage, std::uint16_t pageCount, const Sha256 &expected,
                     const HeldVersion &version) {
    // The CRC field is sent as 0 in this form; the digest at byte 20 takes its place.
    Report r = makeVerify(seq, firstPage, pageCount, 0);
    r[kVerifyForm] = kVerifySha256;
    if (version.known) {
        r[kVerifyVersionFlag] = 1;
        putVersion(r, kVerifyVersion, version);
    }
    std::copy(expected.begin(), expected.end(), r.begin() + kVerifyDigest);
    return r;
}

VerifyRequest decodeVerify(const Report &r) {
    VerifyRequest v;
    v.firstPage = get16(r, 4);
    v.pageCount = get16(r, 6);
    v.crc = get32(r, 8);
    // The form is passed on unchecked, and both crc and sha256 are filled in whichever it is. The
    // caller must look at form before using either.
    v.form = r[kVerifyForm];
    v.version = getVersion(r, kVerifyVersionFlag, kVerifyVersion);
    std::copy_n(r.begin() + kVerifyDigest, v.sha256.size(), v.sha256.begin());
    return v;
}

Report makeStart(std::uint8_t seq, std::uint8_t target) {
    Report r = request(Command::Start, seq);
    r[4] = target;
    return r;
}

Report makeGo(std::uint8_t seq) { return request(Command::Go, seq); }
Report makeAbort(std::uint8_t seq) { return request(Command::Abort, seq); }

Report makeReply(Command command, std::uint8_t seq, Status status) {
    Report r{};
    // Program (0x03) is answered as 0x83. Byte 3 stays 0, as decodeReply() requires.
    r[0] = static_cast<std::uint8_t>(command) | kReplyFlag;
    r[1] = seq;
    r[2] = static_cast<std::uint8_t>(status);
    return r;
}

Report makeProgressReply(Command command, std::uint8_t seq, Status status, std::uint16_t done, std::uint16_t total,
                         std::uint32_t crc) {
    Report r = makeReply(command, seq, status);
    put16(r, 4, done);
    put16(r, 6, total);
    put32(r, 8, crc);
    return r;
}

Report makeInfoReply(std::uint8_t seq, const DeviceInfo &info) {
    Report r = makeReply(Command::Info, seq, Status::Ok);
    r[4] = info.protocolVersion;
    r[5] = info.bootloaderVersion;
    put16(r, 6, info.pageSize);
    put16(r, 8, info.appPages);
    put32(r, 10, info.flashSize);
    r[kInfoValid] = info.appValid ? 1 : 0;
    // A protocol 1 reply leaves bytes 15-23 zero even if info holds a board or version.
    if (info.protocolVersion >= 2) {
        put16(r, kInfoBoard, info.board);
        if (info.held.known) {
            r[kInfoHeldFlag] = 1;
            putVersion(r, kInfoHeld, info.held);
        }
    }
    return r;
}

Report makeVerifyShaReply(std::uint8_t seq, Status status, std::uint16_t done, std::uint16_t total,
                          const Sha256 &digest) {
    // The CRC argument defaults to 0, so bytes 8-11 are empty and the digest follows them at
    // 12-43.
    Report r = makeProgressReply(Command::Verify, seq, status, done, total);
    std::copy(digest.begin(), digest.end(), r.begin() + kReplyDigest);
    return r;
}

Sha256 Reply::sha256() const {
    Sha256 d{};
    std::copy_n(raw.begin() + kReplyDigest, d.size(), d.begin());
    return d;
}

DeviceInfo Reply::info() const {
    DeviceInfo i;
    i.protocolVersion = raw[4];
    i.bootloaderVersion = raw[5];
    i.pageSize = get16(raw, 6);
    i.appPages = get16(raw, 8);
    i.flashSize = get32(raw, 10);
    i.appValid = raw[kInfoValid] == 1;
    // Below protocol 2 these bytes are not read, so board stays 0 and held stays unknown.
    if (i.protocolVersion >= 2) {
        i.board = get16(raw, kInfoBoard);
        i.held = getVersion(raw, kInfoHeldFlag, kInfoHeld);
    }
    return i;
}

std::optional<Reply> decodeReply(const Report &raw) {
    // With the flag cleared, 0x85 becomes 0x05, Verify; a bare 0x80 becomes 0, which is no
    // command.
    if (!(raw[0] & kReplyFlag) || !isKnownCommand(raw[0] & ~kReplyFlag)) return std::nullopt;
    if (!isKnownStatus(raw[2]) || raw[3] != 0) return std::nullopt;
    Reply reply;
    reply.command = static_cast<Command>(raw[0] & ~kReplyFlag);
    reply.seq = raw[1];
    reply.status = static_cast<Status>(raw[2]);
    reply.raw = raw;
    return reply;
}

}  // namespace isp::proto
