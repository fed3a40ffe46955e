// The window's tests run inside the real application object, so that a
// failure escaping a handler meets the real dispatch.
#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <langinfo.h>

#include "app/corvane_app.h"

int main(int argc, char **argv) {
    ::testing::InitGoogleTest(&argc, argv);
    // Listing the tests (as the build does) needs no application: Qt would
    // only add its warnings about the builder's locale and runtime folder.
    if (GTEST_FLAG_GET(list_tests)) return RUN_ALL_TESTS();
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt warns at every start under a locale that is not UTF-8 (C, a minimal
    // system's default), then takes C.UTF-8: the tests take it at once.
    std::setlocale(LC_ALL, "");
    if (std::strcmp(nl_langinfo(CODESET), "UTF-8") != 0) qputenv("LC_ALL", "C.UTF-8");
    corvane::CcorvaneApp app(argc, argv);
    return RUN_ALL_TESTS();
}
