/*
 * Registers the shared Qt widgets environment with GoogleTest during static initialisation, before
 * any test runs.
 */
#include "tests/support/qt_widgets_environment.h"

namespace {

char executableName[] = "tessarine_ui_dialogs_tests";
const auto* const dialogsWidgetsEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(executableName));

}  // namespace
