/*
 * Registers a Qt widgets environment with GoogleTest during static initialisation; GoogleTest owns
 * and deletes it.
 */
#include "tests/support/qt_widgets_environment.h"

namespace {

char cloudAccountsExecutableName[] = "tessarine_app_cloud_accounts_tests";
const auto* const cloudAccountsWidgetsEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtWidgetsEnvironment(cloudAccountsExecutableName));

}  // namespace
