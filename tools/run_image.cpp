#include "tools/run_image.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include "protocol/input_file.h"
#include "protocol/mtp_file.h"
#include "protocol/sha256.h"

namespace tools {

namespace posix = isp::posix;

std::variant<RunImage, Outcome> RunImage::take(const std::string &file) {
    // Its refusal named by the file's own name.
    if (LoadFile(file.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
        return Outcome{kLoad, "load", lastError(), isp_last_error_code()};
    auto read = isp::readInputFile(file, isp::mtp::kMaxFile);
    if (auto *why = std::get_if<std::string>(&read)) return Outcome{kLoad, "load", *why, ISP_ERR_BAD_FILE};
    const auto &bytes = std::get<std::vector<std::uint8_t>>(read);
    // The system's refusal: out of descriptors or memory.
    const auto failed = [&](const char *step) {
        return Outcome{kLoad, "load", file + ": cannot keep a copy for the run: " + step + ": " + std::strerror(errno),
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
    // The copy is what every flash writes, so the copy is what is checked.
    const std::string sealed = "/proc/self/fd/" + std::to_string(image.fd());
    if (LoadFile(sealed.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr) != 0)
        return Outcome{kLoad, "load", file + ": it changed as it was read: " + lastError(), isp_last_error_code()};
    isp_get_firmware_info(ISP_FIRMWARE_FILE, &image.firmware_);
    const auto parsed = isp::mtp::parse(bytes);
    if (const auto *checked = std::get_if<isp::mtp::Image>(&parsed)) image.sha256_ = isp::hex(checked->sha256);
    return image;
}

}  // namespace tools
