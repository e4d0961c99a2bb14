#include "tests/support/qt_main_actor_environment.h"

namespace {

char storageKeysExecutableName[] = "tessarine_ui_storagekeys_tests";
const auto* const storageKeysQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(storageKeysExecutableName));

}  // namespace
