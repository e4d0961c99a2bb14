// The modes' coroutines resume through the event loop of a QCoreApplication.
// The test thread is not made the main thread: tests here call operations
// that refuse it, as the modes' pool threads do.

#include "tests/support/qt_main_actor_environment.h"

namespace {

using tessarine::test::QtMainActorEnvironment;

char executableName[] = "tessarine_app_shell_selfcheck_tests";
const auto* const selfCheckQtEnvironment = ::testing::AddGlobalTestEnvironment(
    new QtMainActorEnvironment(executableName, QtMainActorEnvironment::MainActor::none));

}  // namespace
