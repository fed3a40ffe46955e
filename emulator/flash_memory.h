#pragma once
// The controller's 16 KiB flash: 256 pages of 64 bytes, the application in
// pages 0..245 and the bootloader in 246..255 (its code in 246..253, the
// record of the verified application in 254 and 255). Erase sets 0xFF; programming
// can only clear bits. Optionally kept in a file, written on every change;
// a change the file did not take fails, as a flash cell that did not take it.
#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "posix/io.h"
#include "protocol/device.h"

namespace emu {

namespace device = isp::device;

class FlashMemory {
public:
    // Without a path the flash lives in memory only. A new or empty file is
    // created erased, with the bootloader's code in its own pages.
    explicit FlashMemory(const std::string &path = {});
    ~FlashMemory() = default;
    FlashMemory(const FlashMemory &) = delete;
    FlashMemory &operator=(const FlashMemory &) = delete;

    const std::string &error() const { return error_; }  // empty when usable so far

    // Each returns false when the flash file did not take the change
    // (error() says why).
    // Erases the first `bytes` of the page (all of it but when power is cut
    // half way).
    bool erasePage(std::size_t page, std::size_t bytes = device::kPageSize);
    // Programs `bytes` (at most a page) from the start of `page`.
    bool programPage(std::size_t page, std::span<const std::uint8_t> bytes);
    bool flipBit(std::size_t address);
    std::span<const std::uint8_t> pages(std::size_t first, std::size_t count) const;

    // The bootloader's code pages, which never change.
    static constexpr std::size_t kCodePages = device::kPages - device::kAppPages - 2;
    static std::array<std::uint8_t, kCodePages * device::kPageSize> bootloaderImage();

private:
    bool persist(std::size_t first, std::size_t length);

    std::array<std::uint8_t, device::kFlashSize> bytes_{};
    isp::posix::UniqueFd fd_;
    std::string error_;
};

}  // namespace emu
