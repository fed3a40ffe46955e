/*
 * Holds the flash image in bytes_ and writes each change through to the optional file with
 * persist(). Memory is changed first, so after a failed write bytes_ already has the new contents
 * while the call returns false and error_ says why. Page numbers and addresses are not checked
 * here; callers must keep them in range.
 */
#include "emulator/flash_memory.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace emu {

std::array<std::uint8_t, FlashMemory::kCodePages * device::kPageSize> FlashMemory::bootloaderImage() {
    std::array<std::uint8_t, kCodePages * device::kPageSize> image{};
    static const char kBanner[] = "Tessaro HID bootloader 1.0 ";
    // The banner repeats without its NUL, and XOR with the index of the 64-byte page makes pages
    // differ. Byte 64 takes banner[64 % 27], 'D' (0x44), and becomes 0x45.
    for (std::size_t i = 0; i < image.size(); ++i)
        image[i] = static_cast<std::uint8_t>(kBanner[i % (sizeof kBanner - 1)] ^ (i >> 6));
    return image;
}

FlashMemory::FlashMemory(const std::string &path) {
    bytes_.fill(0xFF);
    auto boot = bootloaderImage();
    // The code starts at 246 * 64 = 15744; the two record pages after it stay erased.
    std::copy(boot.begin(), boot.end(), bytes_.begin() + device::kAppPages * device::kPageSize);
    if (path.empty()) return;
    fd_.reset(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    struct stat st {};
    if (!fd_ || ::fstat(fd_.get(), &st) != 0) {
        error_ = "cannot open " + path + ": " + std::strerror(errno);
        return;
    }
    // An empty file receives the image built above. One of the right size replaces that image
    // whole, bootloader pages included.
    if (st.st_size == 0) {
        persist(0, device::kFlashSize);
    } else if (st.st_size != static_cast<off_t>(device::kFlashSize) ||
               ::pread(fd_.get(), bytes_.data(), device::kFlashSize, 0) != static_cast<ssize_t>(device::kFlashSize)) {
        error_ = path + " is not a " + std::to_string(device::kFlashSize) + "-byte flash image";
    }
}

bool FlashMemory::persist(std::size_t first, std::size_t length) {
    if (!fd_) return true;
    const ssize_t n = ::pwrite(fd_.get(), bytes_.data() + first, length, static_cast<off_t>(first));
    if (n == static_cast<ssize_t>(length)) return true;
    error_ = "flash file write failed: " + std::string(n < 0 ? std::strerror(errno) : "short write");
    return false;
}

bool FlashMemory::erasePage(std::size_t page, std::size_t bytes) {
    std::fill_n(bytes_.begin() + page * device::kPageSize, std::min<std::size_t>(bytes, device::kPageSize), 0xFF);
    // The whole page is written even after a partial erase: with bytes = 32 the second half goes
    // out with its old contents.
    return persist(page * device::kPageSize, device::kPageSize);
}

bool FlashMemory::programPage(std::size_t page, std::span<const std::uint8_t> bytes) {
    std::size_t n = std::min<std::size_t>(bytes.size(), device::kPageSize);
    // AND can only clear bits: 0x3C programmed over 0xF0 leaves 0x30, while an erased 0xFF takes
    // the value as it is.
    for (std::size_t i = 0; i < n; ++i) bytes_[page * device::kPageSize + i] &= bytes[i];
    return persist(page * device::kPageSize, device::kPageSize);
}

bool FlashMemory::flipBit(std::size_t address) {
    bytes_[address] ^= 0x01;
    return persist(address, 1);
}

std::span<const std::uint8_t> FlashMemory::pages(std::size_t first, std::size_t count) const {
    // This is a view, not a copy, so later erases and writes show through it.
    return std::span<const std::uint8_t>(bytes_).subspan(first * device::kPageSize, count * device::kPageSize);
}

}  // namespace emu
