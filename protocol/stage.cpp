/*
 * Translates a flash stage to its word, a word or number back to the stage, and a stage to the
 * sentence for a flash cut short there. The lookups scan one constant table and compare values, so
 * the order of its rows does not matter. Stage::None has no row; the functions answer for it
 * themselves.
 */
#include "protocol/stage.h"

namespace isp::flash {

namespace {

// A row has both sentences or neither: stageLeaves tests only `during` before it may return
// `after`.
const struct {
    Stage stage;
    std::string_view name;
    const char *during;  // what a flash stopped while the stage is under way leaves
    const char *after;   // and once it has ended
} kStages[] = {
    {Stage::Load, "load", nullptr, nullptr},
    {Stage::Connect, "connect", nullptr, nullptr},
    {Stage::Check, "check", nullptr, nullptr},
    {Stage::Erase, "erase", "the controller may be partly erased: flash it again",
     "the controller is erased: flash it again"},
    {Stage::Program, "program", "the controller is erased and partly programmed: flash it again",
     "the controller is programmed but not verified: flash it again"},
    {Stage::Verify, "verify", "the controller is programmed but not verified: flash it again",
     "the controller is flashed and verified; it may not have started its program"},
    {Stage::Start, "start", "the controller is flashed and verified; it may not have started its program",
     "the controller is flashed and verified; it may not have started its program"},
};

}  // namespace

// data() works as a C string here because each name views a whole, zero-ended literal.
const char *stageName(Stage stage) {
    for (const auto &s : kStages)
        if (s.stage == stage) return s.name.data();
    return "";
}

std::optional<Stage> stageNamed(std::string_view name) {
    if (name.empty()) return Stage::None;
    for (const auto &s : kStages)
        if (s.name == name) return s.stage;
    return std::nullopt;
}

// The stage is widened, not the number narrowed, so 257 gives nullopt instead of wrapping to 1
// (Connect).
std::optional<Stage> stageOf(std::int64_t number) {
    if (number == 0) return Stage::None;
    for (const auto &s : kStages)
        if (static_cast<std::int64_t>(s.stage) == number) return s.stage;
    return std::nullopt;
}

const char *stageLeaves(Stage stage, bool ended) {
    for (const auto &s : kStages)
        if (s.stage == stage && s.during) return ended ? s.after : s.during;
    return "the controller is as it was";
}

}  // namespace isp::flash
