// A session's image: loading a file, and what the loaded one is.
#include "ispdll/src/session.h"

#include <algorithm>
#include <utility>

namespace isp {

int32_t Session::loadFile(const char *path, isp_image_info *out) {
    std::vector<std::string> keyNotes;
    // region_ returns a Failure when it refuses and nothing when it accepts; loaded() turns either
    // into the call's result. The other loads follow the same path.
    auto refused = region_.loadFile(path, &keyNotes);
    return loaded(Call::Load, std::move(refused), keyNotes, out);
}

int32_t Session::loadImage(const void *bytes, std::size_t size, const char *name, isp_image_info *out) {
    // Null with size 0 passes and is left for region_ to judge as an empty image. A refusal here
    // comes before region_ and the key notes are touched, so both stay as they were.
    if (!bytes && size > 0) return fail(ISP_ERR_BAD_ARGUMENT, Call::LoadImage, "no bytes given");
    std::vector<std::string> keyNotes;
    auto refused = region_.loadBytes(std::span(static_cast<const std::uint8_t *>(bytes), size),
                                     name ? name : "the image in memory", &keyNotes);
    return loaded(Call::LoadImage, std::move(refused), keyNotes, out);
}

int32_t Session::loadImage(std::span<const std::uint8_t> bytes, const char *name, const trust::Store &store,
                           isp_image_info *out) {
    auto refused = region_.loadBytes(bytes, name ? name : "the image in memory", store);
    // The empty list clears the key notes of an earlier load, which would otherwise be read as
    // belonging to this one.
    return loaded(Call::LoadImage, std::move(refused), {}, out);
}

int32_t Session::loadFd(int fd, const char *name, isp_image_info *out) {
    // 0 is a valid descriptor, so just negative ones are refused.
    if (fd < 0) return fail(ISP_ERR_BAD_ARGUMENT, Call::LoadFd, "no descriptor given (" + std::to_string(fd) + ")");
    std::vector<std::string> keyNotes;
    // Without a name the descriptor's number stands in for it, such as "descriptor 5".
    auto refused = region_.loadFd(fd, name ? name : "descriptor " + std::to_string(fd), &keyNotes);
    return loaded(Call::LoadFd, std::move(refused), keyNotes, out);
}

int32_t Session::loaded(Call call, std::optional<Failure> refused, const std::vector<std::string> &keyNotes,
                        isp_image_info *out) {
    // Set before the refusal is looked at, so that notes() also tells about the keys when the
    // image was refused, which is when they matter most.
    notes_.setKeys(keyNotes);
    if (refused) return fail(refused->code, call, std::move(refused->text));
    // out is optional for a load, unlike in imageInfo(), and is left unwritten on a refusal.
    if (out) *out = region_.info();
    return 0;
}

int32_t Session::imageInfo(isp_image_info *out) {
    if (!out) return fail(ISP_ERR_BAD_ARGUMENT, Call::ImageInfo, "null argument");
    if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, Call::ImageInfo, "no firmware file loaded");
    *out = region_.info();
    return 0;
}

int32_t Session::imageSha256(unsigned char *digest) {
    if (!digest) return fail(ISP_ERR_BAD_ARGUMENT, Call::ImageSha256, "null argument");
    if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, Call::ImageSha256, "no firmware file loaded");
    std::copy(region_.imageSha256().begin(), region_.imageSha256().end(), digest);
    return 0;
}

int32_t Session::fileFacts(isp_file_facts *out) {
    if (!out) return fail(ISP_ERR_BAD_ARGUMENT, Call::FileFacts, "null argument");
    if (region_.empty()) return fail(ISP_ERR_NO_IMAGE, Call::FileFacts, "no firmware file loaded");
    *out = {};
    // The struct was just zeroed, which the last loop relies on: signer_count is both the next
    // free slot and the count. Two signers go to slots 0 and 1 and leave it at 2.
    std::copy(region_.fileSha256().begin(), region_.fileSha256().end(), out->file_sha256);
    std::copy(region_.imageSha256().begin(), region_.imageSha256().end(), out->image_sha256);
    const isp_image_info &image = region_.info();
    out->file_size = static_cast<int32_t>(region_.fileSize());
    out->image_size = image.image_size;
    out->format_version = image.format_version;
    out->board = region_.board();
    const proto::HeldVersion &v = region_.version();
    // The three numbers are copied whether or not the version is known, so a reader must look at
    // version_known before using them.
    out->version_known = v.known ? 1 : 0;
    out->major = v.major;
    out->minor = v.minor;
    out->patch = v.patch;
    // A file holds at most ISP_MAX_SIGNERS signatures, so every signer fits.
    for (const auto &id : region_.signers()) std::copy(id.begin(), id.end(), out->signers[out->signer_count++]);
    return 0;
}

}  // namespace isp
