// The window's tests run inside the real application object, so that a
// failure escaping a handler meets the real dispatch.
#include <gtest/gtest.h>

#include "app/corvane_app.h"

int main(int argc, char **argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    corvane::CcorvaneApp app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
