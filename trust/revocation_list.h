#pragma once
// A key folder's revocation list, the file `revoked`: one key id a line, as
// corvane-mtp info shows it (16 hex digits, either case), blanks around it
// and `#` comments allowed, blank lines too.
#include <cstdint>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "protocol/mtp_file.h"

namespace isp::trust {

// No revocation list is longer than this; a reader reads at most this much.
constexpr std::size_t kMaxRevocationList = 64 * 1024;

// The ids, or why the text is no revocation list ("line 3: ...").
std::variant<std::vector<mtp::KeyId>, std::string> parseRevocationList(std::span<const std::uint8_t> text);

}  // namespace isp::trust
