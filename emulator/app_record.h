#pragma once
// The bootloader's record of the application it verified: the version the
// host named, the SHA-256 and length of the region it hashed. Two slots, one
// page each, at the end of the bootloader's own pages; the newer valid slot
// wins. docs/protocol.md describes the layout and the order of writes that
// keeps the record true across a power cut.
#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "emulator/flash_memory.h"
#include "protocol/protocol.h"

namespace emu {

constexpr std::size_t kRecordSlots = 2;
constexpr std::size_t kFirstRecordPage = device::kPages - kRecordSlots;  // 254 and 255

struct AppRecord {
    std::uint32_t sequence = 0;  // the newer of two valid slots has the higher one
    isp::proto::HeldVersion version;
    std::uint32_t length = 0;  // bytes hashed from address 0
    isp::Sha256 sha256{};
    bool operator==(const AppRecord &) const = default;
};

std::array<std::uint8_t, device::kPageSize> encodeRecord(const AppRecord &record);
// nullopt for a slot that is erased, half written or otherwise not a record.
std::optional<AppRecord> decodeRecord(std::span<const std::uint8_t> page);

struct HeldRecord {
    AppRecord record;
    std::size_t slot = 0;  // 0 or 1
};
// The newer valid slot, if either is valid.
std::optional<HeldRecord> readRecord(const FlashMemory &flash);

// SHA-256 of the first `length` bytes of the flash.
isp::Sha256 hashRegion(const FlashMemory &flash, std::uint32_t length);

}  // namespace emu
