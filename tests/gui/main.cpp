// The window tests need one Qt application for the whole run, as the programs have.
#include <gtest/gtest.h>

#include <cstdlib>

#include "gui/application.h"

int main(int argc, char** argv) {
    // Real widgets, but never on the developer's screen.
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    testing::InitGoogleTest(&argc, argv);
    gui::Application application(argc, argv);
    return RUN_ALL_TESTS();
}
