/*
 * Adds a Qt main actor environment to GoogleTest during static initialisation, before any test
 * runs.
 */
#include "tests/support/qt_main_actor_environment.h"

namespace {

char settingsLiveExecutableName[] = "tessarine_app_settings_live_tests";
const auto* const settingsLiveQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(settingsLiveExecutableName));

}  // namespace
