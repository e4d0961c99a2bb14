/*
 * Registers a global googletest environment during static initialisation, before main runs the
 * tests.
 */
#include "tests/support/qt_main_actor_environment.h"

namespace {

char executableName[] = "tessarine_app_volumes_tests";
const auto* const volumesQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(executableName));

}  // namespace
