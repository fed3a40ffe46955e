#include "app/corvane_app.h"
#include "app/display_guard.h"

#include <clocale>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <optional>

namespace {

// Qt works in UTF-8: under the C or POSIX locale of a minimal system, whose
// characters are ASCII, it takes C.UTF-8 instead, with four lines of warning
// at every start. C.UTF-8 is that same locale in UTF-8; the program takes it
// itself, quietly. Any other locale is left as the user set it.
void TakeUtf8ForThePlainLocale() {
    if (!std::setlocale(LC_ALL, "")) return;
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") == 0) return;
    const char *ctype = std::setlocale(LC_CTYPE, nullptr);
    if (!ctype || (std::strcmp(ctype, "C") != 0 && std::strcmp(ctype, "POSIX") != 0)) return;
    if (!std::setlocale(LC_CTYPE, "C.UTF-8")) return;
    // LC_ALL, when set, overrides LC_CTYPE; under C or POSIX it names the
    // same plain locale for every category.
    ::setenv(std::getenv("LC_ALL") && *std::getenv("LC_ALL") ? "LC_ALL" : "LC_CTYPE", "C.UTF-8", 1);
}

}  // namespace

int main(int argc, char **argv) {
    TakeUtf8ForThePlainLocale();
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
