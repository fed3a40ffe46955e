#include "app/corvane_app.h"

int main(int argc, char **argv) {
    // The program reads no command line, and neither may the framework: Qt's
    // own options (-platform, -style, -reverse, ...) would otherwise act.
    char fallbackName[] = "corvane";
    char *programOnly[] = {argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr};
    int one = 1;
    corvane::CcorvaneApp app(one, programOnly);
    return app.InitInstance();
}
