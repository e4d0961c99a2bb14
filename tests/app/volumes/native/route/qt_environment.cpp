/*
 * Registers a global Qt environment with GoogleTest during static initialization; GoogleTest then
 * owns and deletes it.
 */
#include "tests/support/qt_main_actor_environment.h"

namespace {

char executableName[] = "tessarine_app_volumes_native_route_tests";
const auto* const qtApplicationEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(executableName));

}  // namespace
