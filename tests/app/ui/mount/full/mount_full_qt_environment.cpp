#include "tests/support/qt_main_actor_environment.h"

namespace {

char executableName[] = "tessarine_ui_mount_full_tests";
const auto* const mountFullQtEnvironment =
    ::testing::AddGlobalTestEnvironment(new tessarine::test::QtMainActorEnvironment(executableName));

}  // namespace
