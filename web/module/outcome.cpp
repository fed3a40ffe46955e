/*
 * Builds the JSON answers: outcome() makes the members common to them, and stopped() adds where a
 * flash ended.
 */
#include "web/module/outcome.h"

#include "ispdll.h"

namespace web {

program::json::Object outcome(std::int32_t code, const std::string &message) {
    program::json::Object o;
    o.add("ok", code == ISP_ERR_NONE);
    o.add("reason", isp_error_name(code));
    o.add("reason_code", code);
    o.addText("message", message);
    return o;
}

std::string stopped(isp::flash::Stage stage, std::int32_t code, const std::string &message) {
    program::json::Object o = outcome(code, message);
    o.add("stage", isp::flash::stageName(stage));
    // After a success there is no stop to describe, so "leaves" is empty whatever the stage.
    o.add("leaves", code == ISP_ERR_NONE ? "" : isp::flash::stageLeaves(stage, false));
    return o.str();
}

}  // namespace web
