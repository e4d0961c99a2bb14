/*
 * Registers a Qt environment during static initialization, so gtest sets it up before the first
 * test.
 */
#include "tests/support/qt_main_actor_environment.h"

namespace {

char protectionExecutableName[] = "tessarine_app_protection_tests";
const auto* const protectionQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(protectionExecutableName));

}  // namespace
