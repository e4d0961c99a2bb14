// usage: orphan_mount_child STORAGE
// Mounts STORAGE read-only through the shared volume manager as
// "tessarine-mount --mount" does (password from TVM_PASSWORD), prints the
// activity log and "mounted at <point>", then waits to be killed. Exit status
// 1 when the mount fails.

#include <QCoreApplication>

#include <string>
#include <vector>

#include "app/runtime/main_actor.h"
#include "app/shell/command_line.h"
#include "app/shell/command_line_password.h"
#include "app/shell/mount_eject_modes.h"
#include "app/shell/process_end.h"
#include "app/shell/volume_manager_command_line.h"
#include "app/volumes/system/shared_volume_manager.h"
#include "platform/thread/main_thread.h"

namespace {

QCoro::Task<> mountAndStay(std::string path) {
    auto volumes = tessarine::makeVolumeManagerCommandLineVolumes(tessarine::sharedVolumeManager());
    auto mounting = tessarine::runCommandLineMount(*volumes, std::move(path), true, tessarine::printLineFlushed);
    const int status = co_await std::move(mounting);
    if (status != 0) tessarine::endProcess(status);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    tessarine::MainThread::registerCurrent();
    tessarine::takeEnvironmentPassword();
    tessarine::storeProcessArguments(std::vector<std::string>(argv, argv + argc));
    QCoreApplication application(argc, argv);
    tessarine::registerMainActor();
    mountAndStay(argv[1]);
    return QCoreApplication::exec();
}
