#include "app/corvane_app.h"
#include "app/display_guard.h"

#include <optional>

int main(int argc, char **argv) {
    // The program reads no command line, and neither may the framework: Qt's
    // own options (-platform, -style, -reverse, ...) would otherwise act.
    char fallbackName[] = "corvane";
    char *programOnly[] = {argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr};
    int one = 1;
    std::optional<corvane::DisplayGuard> guard(std::in_place, programOnly[0]);
    corvane::CcorvaneApp app(one, programOnly);
    guard.reset();
    return app.InitInstance();
}
