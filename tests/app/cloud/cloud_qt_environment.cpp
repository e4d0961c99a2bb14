#include "tests/support/qt_main_actor_environment.h"

namespace {

char cloudExecutableName[] = "tessarine_app_cloud_tests";
const auto* const cloudQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(cloudExecutableName));

}  // namespace
