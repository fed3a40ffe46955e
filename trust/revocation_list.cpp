/*
 * Turns the text of a revocation list into key ids, in file order and with duplicates kept. One
 * bad line refuses the whole list, so a caller never gets part of one.
 */
#include "trust/revocation_list.h"

#include <cctype>

namespace isp::trust {

std::variant<std::vector<mtp::KeyId>, std::string> parseRevocationList(std::span<const std::uint8_t> text) {
    std::vector<mtp::KeyId> ids;
    std::string line;
    std::size_t number = 0;
    // Runs one step past the end, so that a last line without a newline is handled too; an empty
    // text is one blank line and gives no ids.
    for (std::size_t at = 0; at <= text.size(); ++at) {
        if (at < text.size() && text[at] != '\n') {
            line += static_cast<char>(text[at]);
            continue;
        }
        // Blank and comment lines count as well, so the number is the one an editor shows.
        ++number;
        if (auto hash = line.find('#'); hash != std::string::npos) line.erase(hash);
        const auto first = line.find_first_not_of(" \t\r");
        if (first == std::string::npos) {
            line.clear();
            continue;
        }
        line = line.substr(first, line.find_last_not_of(" \t\r") - first + 1);
        mtp::KeyId id{};
        bool ok = line.size() == 2 * id.size();
        for (std::size_t i = 0; ok && i < line.size(); ++i) {
            const int c = std::tolower(static_cast<unsigned char>(line[i]));
            const int digit = std::isdigit(c) ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
            ok = digit >= 0;
            // The first digit of a pair is shifted up by the second: 'a' then '7' leaves 0x0a,
            // then 0xa7.
            if (ok) id[i / 2] = static_cast<std::uint8_t>(id[i / 2] << 4 | digit);
        }
        if (!ok)
            return "line " + std::to_string(number) + ": not a key id (16 hex digits, as corvane-mtp info shows it)";
        ids.push_back(id);
        line.clear();
    }
    return ids;
}

}  // namespace isp::trust
