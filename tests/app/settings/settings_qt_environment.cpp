/*
 * Registers the Qt main-actor environment with GoogleTest during static initialisation, before any
 * test runs.
 */
#include "tests/support/qt_main_actor_environment.h"

namespace {

char settingsExecutableName[] = "tessarine_app_settings_tests";
const auto* const settingsQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(settingsExecutableName));

}  // namespace
