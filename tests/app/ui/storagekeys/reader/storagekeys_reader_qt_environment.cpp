/*
 * Registers the Qt widgets environment with GoogleTest during static initialisation, before any
 * test can run.
 */
#include "tests/support/qt_widgets_environment.h"

namespace {

char storageKeysReaderExecutableName[] = "tessarine_ui_storagekeys_reader_tests";
const auto* const storageKeysReaderQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(storageKeysReaderExecutableName));

}  // namespace
