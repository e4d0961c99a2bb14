/*
 * Registers the Qt widgets environment with GoogleTest during static initialization, so it exists
 * before the tests run.
 */
#include "tests/support/qt_widgets_environment.h"

namespace {

char windowsRealExecutableName[] = "tessarine_ui_windows_real_tests";
const auto* const windowsRealWidgetsEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(windowsRealExecutableName));

}  // namespace
