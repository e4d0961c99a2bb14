/*
 * Registers a global GoogleTest environment that provides Qt widgets to this test program.
 */
#include "tests/support/qt_widgets_environment.h"

namespace {

char executableName[] = "tessarine_ui_mount_tests";
const auto* const mountWidgetsEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(executableName));

}  // namespace
