#pragma once
// The keys a page is built with, as the store a file is checked against:
// each text a public key file's (trust/key_file.h). A text that is no key
// is a failure of the store, as an unreadable *.pub in a key folder is:
// which keys the page trusts is then unknown, and every file is refused.
#include <string>
#include <vector>

#include "trust/trust_store.h"

namespace web {

// What the page holds, named in a reason ("keys read from this page").
constexpr char kKeysFrom[] = "this page";

isp::trust::Store trustedKeys(const std::vector<std::string> &texts);

}  // namespace web
