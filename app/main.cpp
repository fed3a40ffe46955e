#include "corvane_app.h"

int main(int argc, char **argv) {
    corvane::CcorvaneApp app(argc, argv);
    return app.InitInstance();
}
