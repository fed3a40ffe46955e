#pragma once
// The keys a page is built with, as the store a file is checked against:
// each text a public key file's (trust/key_file.h), and the text of the
// folder's revocation list beside them, read by the store as the tools read
// a folder's `revoked`: a key it names is never trusted. A text that is no
// key, or a list that is no list, is a failure of the store, as an
// unreadable entry in a key folder is: which keys the page trusts is then
// unknown, and every file is refused.
#include <optional>
#include <string>
#include <vector>

#include "trust/trust_store.h"

namespace web {

// What the page holds, named in a reason ("keys read from this page").
constexpr char kKeysFrom[] = "this page";
// Where its revocation list is said to come from in a reason.
constexpr char kRevokedFrom[] = "this page's revoked list";

isp::trust::Store trustedKeys(const std::vector<std::string> &texts, const std::optional<std::string> &revoked);

}  // namespace web
