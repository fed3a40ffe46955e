#pragma once
// A firmware file's header as protocol's .mtp parser reads it: the reader
// of headers for the programs that make the files (corvane-mtp's feed add
// and feed verify) and for the tests. corvane-cli reads them through the
// library instead (tools/corvane-cli/feed_source.cpp).
#include <optional>
#include <span>
#include <string>

#include "feed/client.h"

namespace isp::feed {

// A feed::ReadHeader.
std::optional<HeaderFacts> parseHeader(std::span<const std::uint8_t> file, std::string &why);

}  // namespace isp::feed
