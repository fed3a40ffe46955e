#pragma once
// How each call of the browser flasher says how it went: ok, the kind of a
// failure as the library's word and number, and the sentence.
#include <cstdint>
#include <string>

#include "program/json.h"

namespace web {

// {ok, reason, reason_code, message}: ok when code is ISP_ERR_NONE.
program::json::Object outcome(std::int32_t code, const std::string &message);

// A flash that stopped at `stage`: the outcome, the stage and what the
// stop leaves the controller as (protocol/stage_leaves.h), as a document.
std::string stopped(const char *stage, std::int32_t code, const std::string &message);

}  // namespace web
