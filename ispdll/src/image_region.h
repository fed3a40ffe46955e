#pragma once
// The loaded firmware as the application region holds it: the image at its
// address, 0xFF (erased flash) around it.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ispdll.h"
#include "ispdll/src/last_error.h"
#include "protocol/mtp_file.h"
#include "protocol/protocol.h"
#include "protocol/sha256.h"
#include "trust/trust_store.h"

namespace isp {

class ImageRegion {
public:
    // Loads the .mtp file at path, reading the trusted keys afresh and
    // checking its signatures against them; on refusal, why and its kind
    // (ISP_ERR_BAD_FILE, ISP_ERR_BAD_SIGNATURE, ISP_ERR_UNTRUSTED), the
    // reason naming the file, and the region keeps what it held. *keyNotes
    // gets what the key folders held that is no key.
    std::optional<Failure> loadFile(const char *path, std::vector<std::string> *keyNotes);
    // The same from the bytes of a file, or from a descriptor (a regular
    // file, read whole from its start), named name in a reason.
    std::optional<Failure> loadBytes(std::span<const std::uint8_t> file, const std::string &name,
                                     std::vector<std::string> *keyNotes);
    std::optional<Failure> loadFd(int fd, const std::string &name, std::vector<std::string> *keyNotes);
    // The bytes of a file checked against the keys of `store` (a browser's
    // page brings its keys along; it has no key folders).
    std::optional<Failure> loadBytes(std::span<const std::uint8_t> file, const std::string &name,
                                     const trust::Store &store);
    void clear() { bytes_.clear(); }
    bool empty() const { return bytes_.empty(); }
    const isp_image_info &info() const { return info_; }
    // The SHA-256 of the image's bytes (those the file holds, not the 0xFF
    // around them), as the file's header names it.
    const Sha256 &imageSha256() const { return sha256_; }
    // What the file that was accepted is: its whole bytes' SHA-256 and
    // size, and the ids of the keys whose signatures hold in it and were
    // trusted at the load, in file order.
    const Sha256 &fileSha256() const { return fileSha256_; }
    std::size_t fileSize() const { return fileSize_; }
    const std::vector<mtp::KeyId> &signers() const { return signers_; }

    static bool pagesInside(std::int32_t first, std::int32_t count);
    // Whole pages, all within the region.
    static bool bytesInside(std::int32_t address, std::int32_t length);

    std::vector<std::uint8_t> bytes(std::int32_t address, std::int32_t length) const;
    std::uint32_t crcOfPages(std::int32_t first, std::int32_t count) const;
    Sha256 shaOfPages(std::int32_t first, std::int32_t count) const;
    // What the file says it is (format 2): its version, and the board it is
    // for (0: any).
    const proto::HeldVersion &version() const { return version_; }
    std::uint16_t board() const { return board_; }

private:
    // Reads the key folders for `accept`, handing their notes to *keyNotes.
    std::optional<Failure> acceptRead(std::span<const std::uint8_t> file, const std::string &name,
                                      std::vector<std::string> *keyNotes);
    // Parses the file's bytes and checks them against store; keeps them
    // when they pass.
    std::optional<Failure> accept(std::span<const std::uint8_t> file, const std::string &name,
                                  const trust::Store &store);
    std::optional<Failure> accept(std::span<const std::uint8_t> file, const mtp::Image &image,
                                  const std::string &name, const trust::Store &store);

    std::vector<std::uint8_t> bytes_;
    isp_image_info info_{};
    proto::HeldVersion version_;
    std::uint16_t board_ = 0;
    Sha256 sha256_{};
    Sha256 fileSha256_{};
    std::size_t fileSize_ = 0;
    std::vector<mtp::KeyId> signers_;
};

}  // namespace isp
