#include "tests/support/qt_main_actor_environment.h"

namespace {

char cloudAccountsExecutableName[] = "tessarine_app_cloud_accounts_tests";
const auto* const cloudAccountsQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(cloudAccountsExecutableName));

}  // namespace
