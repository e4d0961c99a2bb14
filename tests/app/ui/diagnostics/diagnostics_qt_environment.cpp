#include "tests/support/qt_widgets_environment.h"

namespace {

char diagnosticsWindowsExecutableName[] = "tessarine_ui_diagnostics_tests";
const auto* const diagnosticsWindowsQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(diagnosticsWindowsExecutableName));

}  // namespace
