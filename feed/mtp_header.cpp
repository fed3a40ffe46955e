/*
 * Hands the file to mtp::parse() and keeps only its board and version; a failure puts the parser's
 * reason in why, which success leaves untouched.
 */
#include "feed/mtp_header.h"

#include "protocol/mtp_file.h"

namespace isp::feed {

std::optional<HeaderFacts> parseHeader(std::span<const std::uint8_t> file, std::string &why) {
    auto parsed = mtp::parse(file);
    if (auto *failed = std::get_if<std::string>(&parsed)) {
        why = *failed;
        return std::nullopt;
    }
    const auto &image = std::get<mtp::Image>(parsed);
    return HeaderFacts{image.board, image.version};
}

}  // namespace isp::feed
