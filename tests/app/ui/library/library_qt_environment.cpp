/*
 * Registers one global Qt environment, named by libraryExecutableName, during static
 * initialisation, before tests run.
 */
#include "tests/support/qt_main_actor_environment.h"

namespace {

char libraryExecutableName[] = "tessarine_ui_library_tests";
const auto* const libraryQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(libraryExecutableName));

}  // namespace
