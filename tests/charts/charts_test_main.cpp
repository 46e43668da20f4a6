/*
 * Runs the chart tests while one offscreen GUI application stays alive.
 */
#include "charts/offscreen_application.h"

#include <gtest/gtest.h>

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    const quilvorn::charts::OffscreenGuiApplication app;
    return RUN_ALL_TESTS();
}
