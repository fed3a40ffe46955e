#pragma once
// corvane-mtp keys: the trusted keys as the library finds them (where each
// came from, which are revoked, what was passed over and why), and the id
// of a key file, writing a secret key's public half again.
#include <optional>
#include <string>

namespace tools {

// Status 0, or 1 when the store cannot be trusted (then every file is
// refused as untrusted) or stdout failed.
int listKeys(bool json, bool quiet);

// How a key file's id is shown: a sentence for people, the bare id (to put
// on a line of a revoked list), or one JSON document.
enum class KeyFileShow { kSentence, kId, kJson };

// Status 0, or 1 with the reason on stderr (in the document alone under
// kJson). publicOut: where to write the public half of a secret key (never
// over a file that is there).
int showKeyFile(const std::string &path, const std::optional<std::string> &publicOut, KeyFileShow show, bool quiet);

}  // namespace tools
