#include "tests/support/qt_widgets_environment.h"

namespace {

char mountExecutableName[] = "tessarine_ui_mount_tests";
const auto* const mountWidgetsEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(mountExecutableName));

}  // namespace
