#include "tests/support/qt_main_actor_environment.h"

namespace {

char storageKeysReaderExecutableName[] = "tessarine_ui_storagekeys_reader_tests";
const auto* const storageKeysReaderQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(storageKeysReaderExecutableName));

}  // namespace
