/*
 * Registers the Qt environment with GoogleTest during static initialisation, before any test runs.
 */
#include "tests/support/qt_main_actor_environment.h"

namespace {

char systemExecutableName[] = "tessarine_app_volumes_system_tests";
const auto* const systemQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(systemExecutableName));

}  // namespace
