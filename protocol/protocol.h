#pragma once
// The bootloader's report protocol, shared by the host library and the
// emulated controller. docs/protocol.md is the reference for both sides.
#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "protocol/bytes.h"
#include "protocol/device.h"
#include "protocol/firmware_version.h"
#include "protocol/sha256.h"

namespace isp::proto {

constexpr std::size_t kReportSize = 64;
using Report = std::array<std::uint8_t, kReportSize>;

// The newest protocol this codec speaks; a host also serves devices of
// kOldestProtocol on (they say nothing of board or held version).
constexpr std::uint8_t kProtocolVersion = 2;
constexpr std::uint8_t kOldestProtocol = 1;
constexpr std::size_t kDataHeader = 4;                           // command, seq, offset
constexpr std::size_t kDataPayload = kReportSize - kDataHeader;  // 60
constexpr std::size_t kReplyHeader = 4;                          // command, seq, status, 0

enum class Command : std::uint8_t {
    Info = 0x01,
    Erase = 0x02,
    Program = 0x03,
    Data = 0x04,
    Verify = 0x05,
    Start = 0x06,
    Go = 0x07,
    Abort = 0x08,
};
constexpr std::uint8_t kReplyFlag = 0x80;

enum class Status : std::uint8_t {
    Ok = 0x00,
    Progress = 0x01,
    Busy = 0x02,
    BadCommand = 0x10,
    BadAddress = 0x11,
    Protected = 0x12,
    FlashError = 0x13,
    VerifyMismatch = 0x14,
    NotVerified = 0x15,
    BadSequence = 0x16,
    BadLength = 0x17,
    Aborted = 0x18,
};

const char *statusText(Status status);
bool isKnownCommand(std::uint8_t byte);

// Little-endian field access inside a report.

// ---- Requests (host to device) ----
Report makeInfo(std::uint8_t seq);
Report makeErase(std::uint8_t seq, std::uint16_t firstPage, std::uint16_t pageCount);
Report makeProgram(std::uint8_t seq, std::uint32_t address, std::uint32_t length);
Report makeData(std::uint8_t seq, std::uint16_t offset, std::span<const std::uint8_t> payload);
Report makeVerify(std::uint8_t seq, std::uint16_t firstPage, std::uint16_t pageCount, std::uint32_t expectedCrc);

// A version as the link carries it: a flag, then major.minor.patch; the
// number itself is a FirmwareVersion, said and ordered as one.
struct HeldVersion {
    bool known = false;
    std::uint16_t major = 0, minor = 0, patch = 0;
    bool operator==(const HeldVersion &) const = default;
    FirmwareVersion number() const { return {major, minor, patch}; }
};

// Verify, SHA-256 form (protocol 2): the device hashes the pages and
// compares. `version` is what the image is; a match of the whole region
// after a complete program session makes the device keep it.
constexpr std::uint8_t kVerifyCrc32 = 0;
constexpr std::uint8_t kVerifySha256 = 1;
Report makeVerifySha(std::uint8_t seq, std::uint16_t firstPage, std::uint16_t pageCount, const Sha256 &expected,
                     const HeldVersion &version);
struct VerifyRequest {
    std::uint16_t firstPage = 0, pageCount = 0;
    std::uint8_t form = kVerifyCrc32;
    std::uint32_t crc = 0;
    Sha256 sha256{};
    HeldVersion version;
};
VerifyRequest decodeVerify(const Report &request);
Report makeStart(std::uint8_t seq, std::uint8_t target);
Report makeGo(std::uint8_t seq);
Report makeAbort(std::uint8_t seq);

// ---- Replies (device to host) ----
struct DeviceInfo {
    std::uint8_t protocolVersion = 0;
    std::uint8_t bootloaderVersion = 0;
    std::uint16_t pageSize = 0;
    std::uint16_t appPages = 0;
    std::uint32_t flashSize = 0;
    bool appValid = false;
    // Protocol 2 only: the board this controller is (fixed in its
    // bootloader) and the version of the application it holds.
    std::uint16_t board = 0;
    HeldVersion held;
};

struct Reply {
    Command command{};
    std::uint8_t seq = 0;
    Status status{};
    Report raw{};
    // Progress and final replies of erase, program and verify.
    std::uint16_t done() const { return get16(raw, 4); }
    std::uint16_t total() const { return get16(raw, 6); }
    std::uint32_t crc() const { return get32(raw, 8); }
    // A SHA-256 verify's reply: the device's hash of its pages.
    Sha256 sha256() const;
    DeviceInfo info() const;
};

Report makeReply(Command command, std::uint8_t seq, Status status);
Report makeProgressReply(Command command, std::uint8_t seq, Status status, std::uint16_t done, std::uint16_t total,
                         std::uint32_t crc = 0);
Report makeInfoReply(std::uint8_t seq, const DeviceInfo &info);
Report makeVerifyShaReply(std::uint8_t seq, Status status, std::uint16_t done, std::uint16_t total,
                          const Sha256 &digest);

// Decodes a device report; nullopt for anything that is not a well-formed
// reply (unknown command or status, missing reply flag, reserved byte set).
std::optional<Reply> decodeReply(const Report &raw);

}  // namespace isp::proto
