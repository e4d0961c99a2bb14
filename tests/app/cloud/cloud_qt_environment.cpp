/*
 * Registers the Qt widgets environment with GoogleTest during static initialisation; GoogleTest
 * then owns it.
 */
#include "tests/support/qt_widgets_environment.h"

namespace {

char cloudExecutableName[] = "tessarine_app_cloud_tests";
const auto* const cloudQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(cloudExecutableName));

}  // namespace
