/*
 * Registers the Qt environment during static initialisation, so gtest sets it up before the first
 * test.
 */
#include "tests/support/qt_main_actor_environment.h"

namespace {

char newStorageExecutableName[] = "tessarine_ui_newstorage_tests";
const auto* const newStorageQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(newStorageExecutableName));

}  // namespace
