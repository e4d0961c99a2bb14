/*
 * Registers the Qt widgets environment with GoogleTest during static initialisation, under this
 * executable's name.
 */
#include "tests/support/qt_widgets_environment.h"

namespace {

char settingsWindowsExecutableName[] = "tessarine_ui_settings_tests";
const auto* const settingsWindowsQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(settingsWindowsExecutableName));

}  // namespace
