#include "tools/run/run_image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "protocol/input_file.h"
#include "protocol/mtp_file.h"
#include "protocol/bytes.h"

namespace tools {

namespace posix = isp::posix;

std::string boardsOf(const BoardImages &images) {
    std::string text;
    for (const auto &i : images) text += (text.empty() ? "" : ", ") + std::to_string(i.board);
    return text;
}

std::variant<RunImage, Outcome> RunImage::take(isp_session *session, const std::string &file) {
    auto read = isp::readInputFile(file, isp::mtp::kMaxFile);
    if (auto *why = std::get_if<std::string>(&read)) return Outcome{isp::flash::Stage::Load, *why, ISP_ERR_BAD_FILE};
    return take(session, std::get<std::vector<std::uint8_t>>(read), file);
}

std::variant<RunImage, Outcome> RunImage::take(isp_session *session, std::span<const std::uint8_t> bytes,
                                               const std::string &file) {
    // The system's refusal: out of descriptors or memory.
    const auto failed = [&](const char *step) {
        return Outcome{isp::flash::Stage::Load,
                       file + ": cannot keep a copy for the run: " + step + ": " + std::strerror(errno),
                       ISP_ERR_SYSTEM};
    };
    RunImage image;
    // Never at descriptor 3, where a worker is given it: there it would keep its close-on-exec.
    posix::UniqueFd copy(::memfd_create("corvane-image", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    if (!copy) return failed("memfd_create");
    image.fd_.reset(::fcntl(copy.get(), F_DUPFD_CLOEXEC, 4));
    if (!image.fd_) return failed("fcntl");
    if (const int error = posix::writeAll(image.fd(), bytes.data(), bytes.size())) {
        errno = error;
        return failed("write");
    }
    if (::fcntl(image.fd(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) != 0)
        return failed("seal");
    // The copy is what every flash writes, so the copy is what is checked,
    // named by the file's name.
    if (isp_session_load_fd(session, image.fd(), file.c_str(), nullptr) != 0)
        return Outcome{isp::flash::Stage::Load, isp_session_last_reason(session), isp_session_last_error_code(session)};
    isp_session_get_firmware_info(session, ISP_FIRMWARE_FILE, &image.firmware_);
    isp_session_get_file_facts(session, &image.facts_);
    image.sha256_ = isp::hex(std::span(image.facts_.image_sha256));
    return image;
}

}  // namespace tools
