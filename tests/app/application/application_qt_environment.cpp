/*
 * Registers the Qt environment with googletest during static initialization, before any test of
 * this binary runs.
 */
#include "tests/support/qt_main_actor_environment.h"

namespace {

char applicationExecutableName[] = "tessarine_app_application_tests";
const auto* const applicationQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(applicationExecutableName));

}  // namespace
