#pragma once
// What every side knows of the controller in bootloader mode: its USB ids,
// its flash geometry, the start targets, and how long a host waits for an
// answer. docs/protocol.md describes the same facts for readers.
#include <cstdint>

namespace isp::device {

constexpr std::uint16_t kVendorId = 0x04D9;
constexpr std::uint16_t kProductId = 0x8022;  // the bootloader; the application has its own

constexpr std::uint32_t kPageSize = 64;
constexpr std::uint32_t kFlashSize = 16384;
constexpr std::uint32_t kPages = kFlashSize / kPageSize;
constexpr std::uint32_t kAppPages = 246;  // the rest holds the bootloader
constexpr std::uint32_t kAppSize = kAppPages * kPageSize;

constexpr std::int32_t kStartBootloader = 1;
constexpr std::int32_t kStartApplication = 2;

// A host gives up on a device that stays silent this long while it waits.
constexpr int kReplyTimeoutMs = 1000;

}  // namespace isp::device
