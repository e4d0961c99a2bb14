/*
 * Registers the Qt widgets environment with GoogleTest during static initialisation, before the
 * tests run.
 */
#include "tests/support/qt_widgets_environment.h"

namespace {

char windowsExecutableName[] = "tessarine_ui_windows_tests";
const auto* const windowsWidgetsEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(windowsExecutableName));

}  // namespace
