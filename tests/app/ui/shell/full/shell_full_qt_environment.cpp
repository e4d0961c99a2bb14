/*
 * Registers the suite's global GoogleTest environment during static initialization, before any
 * test runs.
 */
#include "tests/support/qt_main_actor_environment.h"

namespace {

char executableName[] = "tessarine_ui_shell_full_tests";
const auto* const shellFullQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(executableName));

}  // namespace
