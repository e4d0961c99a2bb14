/*
 * Registers, while globals are initialised, a Qt test environment constructed with this
 * executable's name.
 */
#include "tests/support/qt_main_actor_environment.h"

namespace {

char endToEndExecutableName[] = "tessarine_app_mount_end_to_end_tests";
const auto* const endToEndQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(endToEndExecutableName));

}  // namespace
