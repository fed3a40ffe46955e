#pragma once
// The firmware of a run: the file read once, its bytes sealed in memory (a
// memfd no one can write, shrink or grow), checked there by the library,
// and the one image every flash of the run writes, one controller, a gang
// and the station alike. A worker gets the descriptor, never the path, so
// a file replaced or rewritten during the run changes nothing.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>

#include "ispdll.h"
#include "posix/io.h"
#include "tools/run/flash_job.h"

namespace tools {

class RunImage {
public:
    // Reads file, seals the copy, and has session check it and hold it
    // (format, signatures, board and version facts): the image, or why not
    // (kLoad, stage "load").
    static std::variant<RunImage, Outcome> take(isp_session *session, const std::string &file);
    // The same for bytes already read (a feed's target), named name.
    static std::variant<RunImage, Outcome> take(isp_session *session, std::span<const std::uint8_t> bytes,
                                                const std::string &name);

    // The sealed copy, which every flash's session loads; a worker's descriptor 3.
    int fd() const { return fd_.get(); }
    // The SHA-256 of the image written, lower-case hex.
    const std::string &sha256() const { return sha256_; }
    // What the file says it is.
    const isp_firmware_info &firmware() const { return firmware_; }
    // What the library's load found it to be (its hashes, size, signers).
    const isp_file_facts &facts() const { return facts_; }

private:
    isp::posix::UniqueFd fd_;
    std::string sha256_;
    isp_firmware_info firmware_{};
    isp_file_facts facts_{};
};

}  // namespace tools
