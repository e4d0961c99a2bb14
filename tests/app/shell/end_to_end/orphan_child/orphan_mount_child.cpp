// usage: orphan_mount_child STORAGE
// Mounts STORAGE read-only through the shared volume manager as
// "tessarine-mount --mount" does (password from TVM_PASSWORD), prints the
// activity log and "mounted at <point>", then runs as the application does
// (volumes unmounted outside it are noticed) until it is killed. Exit status
// 1 when the mount fails. A native session's lifecycle owner runs this same
// executable with "--retire-native-tvc", as the command line's entry runs it.

#include <QCoreApplication>

#include <string>
#include <string_view>
#include <vector>

#include "app/runtime/main_actor.h"
#include "app/shell/command_line.h"
#include "app/shell/command_line_password.h"
#include "app/shell/mount_eject_modes.h"
#include "app/shell/process_end.h"
#include "app/shell/tessarine_mount_entry.h"
#include "app/shell/volume_manager_command_line.h"
#include "app/volumes/system/live_native_lifecycle_owner.h"
#include "app/volumes/system/shared_volume_manager.h"
#include "platform/thread/main_thread.h"
#include "tests/app/shell/bare_mount_services.h"

namespace {

QCoro::Task<> mountAndStay(std::string path) {
    // As the application does at launch: watch for volumes unmounted outside it.
    tessarine::sharedVolumeManager().start(false);
    auto volumes = tessarine::makeVolumeManagerCommandLineVolumes(tessarine::sharedVolumeManager());
    auto mounting =
        tessarine::runCommandLineMount(*volumes, {std::move(path), true, {}, {}}, tessarine::printLineFlushed);
    const int status = co_await std::move(mounting);
    if (status != 0) tessarine::endProcess(status);
}

// The entry's one part: the shared volume manager's lifecycle owner.
class LifecycleOwnerServices final : public tessarine::testing::BareTessarineMountServices {
public:
    bool hasNativeLifecycleOwner() const override { return true; }
    QCoro::Task<void> runNativeLifecycleOwner(tessarine::Uuid request,
                                              tessarine::SectorProbeWorkerIdentity parent) override {
        return tessarine::runNativeLifecycleOwnerOf(tessarine::sharedVolumeManager(), request, parent);
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string_view(argv[1]) == "--retire-native-tvc") {
        LifecycleOwnerServices services;
        return tessarine::runTessarineMount(argc, argv, services);
    }
    if (argc != 2) return 2;
    tessarine::MainThread::registerCurrent();
    tessarine::takeEnvironmentPassword();
    tessarine::storeProcessArguments(std::vector<std::string>(argv, argv + argc));
    QCoreApplication application(argc, argv);
    tessarine::registerMainActor();
    mountAndStay(argv[1]);
    return QCoreApplication::exec();
}
