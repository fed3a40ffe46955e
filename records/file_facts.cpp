/*
 * Gathers what a flash record says of a firmware file from its bytes, or from a path whose file is
 * read first. The whole file is hashed before it is parsed, so a file that holds no image still
 * yields its name and hash.
 */
#include "records/file_facts.h"

#include "protocol/input_file.h"
#include "protocol/mtp_file.h"
#include "protocol/sha256.h"
#include "protocol/bytes.h"
#include "trust/signature_check.h"

namespace records {

FileFacts factsOf(const std::string &name, std::span<const std::uint8_t> bytes) {
    FileFacts f{name, isp::hex(isp::sha256(bytes)), std::nullopt, "", ""};
    const auto parsed = isp::mtp::parse(bytes);
    const auto *image = std::get_if<isp::mtp::Image>(&parsed);
    if (!image) return f;
    f.imageSha256 = isp::hex(image->sha256);
    if (image->version) f.version = isp::mtp::versionText(*image->version);
    const auto verdict = isp::mtp::checkTrust(*image, isp::trust::read());
    // Verdict i belongs to signature i, so skipped signatures leave the order of the rest
    // unchanged; the index stays within both lists.
    for (std::size_t i = 0; i < image->signatures.size() && i < verdict.signatures.size(); ++i) {
        if (!verdict.signatures[i].holds) continue;
        const auto &id = image->signatures[i].keyId;
        f.signers += (f.signers.empty() ? "" : ",") + isp::hex(id);
    }
    return f;
}

std::variant<FileFacts, Error> factsOfFile(const std::string &path) {
    auto bytes = isp::readInputFile(path, isp::mtp::kMaxFile);
    // The variant holds a string only when reading failed; it becomes the error's reason.
    if (auto *why = std::get_if<std::string>(&bytes))
        return Error{path, "cannot read for its record", *why, ErrorKind::Read};
    return factsOf(path, std::get<std::vector<std::uint8_t>>(bytes));
}

}  // namespace records
