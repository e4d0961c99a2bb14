/*
 * Registers the Qt widgets environment with GoogleTest during static initialisation, before any
 * test runs.
 */
#include "tests/support/qt_widgets_environment.h"

namespace {

char newStorageSheetExecutableName[] = "tessarine_ui_newstorage_sheet_tests";
const auto* const newStorageSheetQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(newStorageSheetExecutableName));

}  // namespace
