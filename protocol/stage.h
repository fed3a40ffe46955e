#pragma once
// The stages of a flash, with their one table of names: the words the
// tools, the records and the browser flasher print ("connect", "erase"...),
// the numbers ispdll.h gives them (ISP_STAGE_*), and what a flash cut short
// at each leaves the controller as.
#include <cstdint>
#include <optional>
#include <string_view>

namespace isp::flash {

// In the order of a flash; Load is a tool's reading of the file before it
// connects. The numbers are ispdll.h's ISP_STAGE_* values.
enum class Stage : std::uint8_t {
    None = 0,
    Connect = 1,
    Check = 2,
    Erase = 3,
    Program = 4,
    Verify = 5,
    Start = 6,
    Load = 7
};

// "connect", "erase"...; "" for Stage::None and a number that is no stage.
const char *stageName(Stage stage);

// The stage a word names; Stage::None for ""; nullopt for a word that is none.
std::optional<Stage> stageNamed(std::string_view name);

// The stage an ISP_STAGE_* number is; nullopt for one that is none.
std::optional<Stage> stageOf(std::int64_t number);

// The sentence for a flash stopped at `stage` ("the controller is erased:
// flash it again"); for a stage before the erase (load, connect, check),
// "the controller is as it was".
const char *stageLeaves(Stage stage, bool ended);

}  // namespace isp::flash
