/*
 * Registers the Qt widgets environment with GoogleTest during static initialization, so it exists
 * before the tests run.
 */
#include "tests/support/qt_widgets_environment.h"

namespace {

char windowsFullExecutableName[] = "tessarine_ui_windows_full_tests";
const auto* const windowsFullWidgetsEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(windowsFullExecutableName));

}  // namespace
