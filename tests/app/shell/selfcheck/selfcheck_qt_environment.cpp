// The modes' coroutines resume through the event loop of a QCoreApplication.
// The test thread is not made the main thread: tests here call operations
// that refuse it, as the modes' pool threads do.
//
// The checks compare the service's whole status, and that status follows
// every storage mounted on the machine. The tests therefore run in a mount
// table of their own (before any thread starts, so that every thread, the
// service and the mounts they make share it): another test run's mounts never
// reach it, and what a crashed test mounted goes with its processes.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>

#include "tests/support/qt_main_actor_environment.h"

namespace {

using tessarine::test::QtMainActorEnvironment;

const bool ownMountTable = [] {
    if (geteuid() != 0) return false;
    if (unshare(CLONE_NEWNS) == 0 && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0) return true;
    std::perror("a mount table of the tests' own");
    return false;
}();

char executableName[] = "tessarine_app_shell_selfcheck_tests";
const auto* const selfCheckQtEnvironment = ::testing::AddGlobalTestEnvironment(
    new QtMainActorEnvironment(executableName, QtMainActorEnvironment::MainActor::none));

}  // namespace
