// The modes' coroutines resume through the event loop of a QCoreApplication.
// The test thread is not made the main thread: tests here call operations
// that refuse it, as the modes' pool threads do.
//
// The checks compare the service's whole status, and that status follows
// every storage mounted on the machine. The tests therefore run in a mount
// table of their own (before any thread starts, so that every thread, the
// service and the mounts they make share it): another test run's mounts never
// reach it, and what a crashed test mounted goes with its processes. The
// copies of other runs' storage mounts that the new table starts with are
// let go at once: a copy holds its file system, so that run's unmount would
// no longer end it.

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "platform/files/volume_facts.h"
#include "tests/support/qt_main_actor_environment.h"

namespace {

using tessarine::test::QtMainActorEnvironment;

// What a test makes: a FUSE volume, a file system on a loop, zram or mapped
// device (a drive's file binds too), or anything mounted in a temporary folder.
bool madeByATest(const std::string& point, const std::string& type, const std::string& source) {
    if (point == "/") return false;
    for (const char* kind : {"fuse", "fuseblk"})
        if (type == kind) return true;
    if (type.starts_with("fuse.")) return true;
    for (const char* device : {"/dev/loop", "/dev/zram", "/dev/nbd", "/dev/dm-", "/dev/mapper/"})
        if (source.starts_with(device)) return true;
    for (const char* folder : {"/tmp/", "/var/tmp/", "/dev/shm/", "/media/", "/run/media/"})
        if (point.starts_with(folder)) return true;
    return false;
}

// Detaches, deepest first, the copies of what tests mounted.
void dropCopiedTestMounts() {
    std::ifstream table("/proc/self/mountinfo");
    const std::string text{std::istreambuf_iterator<char>(table), {}};
    std::vector<std::string> points;
    tessarine::forEachMountInfoLine(text, [&points](std::optional<tessarine::MountEntry> entry) {
        if (entry && madeByATest(entry->mountPoint, entry->fileSystemType, entry->source))
            points.push_back(entry->mountPoint);
    });
    for (auto point = points.rbegin(); point != points.rend(); ++point) umount2(point->c_str(), MNT_DETACH);
}

const bool ownMountTable = [] {
    if (geteuid() != 0) return false;
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        std::perror("a mount table of the tests' own");
        return false;
    }
    dropCopiedTestMounts();
    return true;
}();

char executableName[] = "tessarine_app_shell_selfcheck_tests";
const auto* const selfCheckQtEnvironment = ::testing::AddGlobalTestEnvironment(
    new QtMainActorEnvironment(executableName, QtMainActorEnvironment::MainActor::none));

}  // namespace
