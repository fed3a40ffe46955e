#pragma once
// The firmware of a run: the file read once, its bytes sealed in memory (a
// memfd no one can write, shrink or grow), checked there by the library,
// and the one image every flash of the run writes, one controller, a gang
// and the station alike. A worker gets the descriptor, never the path, so
// a file replaced or rewritten during the run changes nothing.
#include <cstdint>
#include <optional>
#include <vector>
#include <span>
#include <string>
#include <variant>

#include "ispdll.h"
#include "posix/io.h"
#include "tools/run/flash_job.h"

namespace tools {

// The sealed images a flash may write, one for each board: a station on a
// feed that offers several boards gives each controller the one for its
// board. An image for board 0 is for any board.
struct BoardImage {
    std::uint32_t board = 0;
    int fd = -1;
};
using BoardImages = std::vector<BoardImage>;

// Which of images a controller of board gets: the one for its board, else
// one for board 0; nullopt when none is for it.
inline std::optional<std::size_t> imageFor(const BoardImages &images, std::uint32_t board) {
    std::optional<std::size_t> any;
    for (std::size_t i = 0; i != images.size(); ++i) {
        if (images[i].board == board) return i;
        if (images[i].board == 0 && !any) any = i;
    }
    return any;
}

// The boards of images, as said to the user: "1, 7".
std::string boardsOf(const BoardImages &images);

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
