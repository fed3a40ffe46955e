#pragma once
// How each call of the browser flasher says how it went: ok, the kind of a
// failure as the library's word and number, and the sentence.
#include <cstdint>
#include <string>

#include "program/json.h"
#include "protocol/stage.h"

namespace web {

// {ok, reason, reason_code, message}: ok when code is ISP_ERR_NONE.
program::json::Object outcome(std::int32_t code, const std::string &message);

// A flash that stopped at `stage`: the outcome, the stage and what the
// stop leaves the controller as (protocol/stage.h), as a document; the
// stage "" (Stage::None) when the flash is done.
std::string stopped(isp::flash::Stage stage, std::int32_t code, const std::string &message);

}  // namespace web
