/*
 * Registers the Qt widgets environment with GoogleTest during static initialization, before the
 * tests run.
 */
#include "tests/support/qt_widgets_environment.h"

namespace {

char executableName[] = "tessarine_ui_shell_tests";
const auto* const shellWidgetsEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(executableName));

}  // namespace
