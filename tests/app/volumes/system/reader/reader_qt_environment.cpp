/*
 * Registers a global Qt environment, built with a fixed program name, during static
 * initialisation.
 */
#include "tests/support/qt_main_actor_environment.h"

namespace {

char readerExecutableName[] = "tessarine_app_volumes_system_reader_tests";
const auto* const readerQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(readerExecutableName));

}  // namespace
