/*
 * Registers the Qt widgets environment with GoogleTest during static initialisation, ahead of the
 * tests.
 */
#include "tests/support/qt_widgets_environment.h"

namespace {

char storageKeysExecutableName[] = "tessarine_ui_storagekeys_tests";
const auto* const storageKeysQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(storageKeysExecutableName));

}  // namespace
