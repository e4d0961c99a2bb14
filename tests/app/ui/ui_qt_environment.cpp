/*
 * A namespace-scope initialiser hands GoogleTest the Qt widgets environment before tests run.
 */
#include "tests/support/qt_widgets_environment.h"

namespace {

char executableName[] = "tessarine_app_ui_tests";
const auto* const qtWidgetsEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(executableName));

}  // namespace
