/*
 * Registers a Qt environment during static initialisation, before any test runs; GoogleTest then
 * owns it.
 */
#include "tests/support/qt_main_actor_environment.h"

namespace {

char cloudLiveExecutableName[] = "tessarine_app_volumes_system_cloud_tests";
const auto* const cloudLiveQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(cloudLiveExecutableName));

}  // namespace
