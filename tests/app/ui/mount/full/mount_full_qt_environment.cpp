/*
 * Registers the Qt widgets environment with GoogleTest during static initialization, before the
 * tests run.
 */
#include "tests/support/qt_widgets_environment.h"

namespace {

char executableName[] = "tessarine_ui_mount_full_tests";
const auto* const mountFullWidgetsEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(executableName));

}  // namespace
