#include "app/application/live_application.h"

#include "app/application/listed_file_system.h"
#include "app/application/windowed_application.h"
#include "app/protection/storage_guard_mount_preparation.h"
#include "app/protection/transport_guard_volume_operations.h"
#include "app/runtime/clock.h"
#include "app/ui/dialogs/alert_presenter.h"
#include "app/ui/windows/windowed_user_port.h"
#include "app/volumes/system/fs_client.h"
#include "app/volumes/system/live_mount_host.h"
#include "app/volumes/system/mount_watcher.h"

namespace tessarine {

LiveSystemOptions WindowedVolumeManagerSetup::options() {
    LiveSystemOptions options;
    bindLiveMounts(options);
    options.guard = liveStorageGuardVolumeOperations();
    // Asked while the application runs, in alerts of their own.
    static LiveClock clock;
    static QtAlertPresenter alerts(clock);
    options.user = std::make_shared<WindowedUserPort>(alerts, UserDefaults::standard());
    return options;
}

VolumeManager::Environment WindowedVolumeManagerSetup::environment() {
    VolumeManager::Environment environment;
    // An unmount from outside is seen as it happens, not at the next poll.
    environment.unmountEvents = liveMountWatcher(liveMountRoot());
    // The file-system host as the module listing finds it installed.
    environment.neighbours.fileSystem = std::make_shared<ListedFileSystem>();
    return environment;
}

int runWindowedApplication(int argc, char** argv, WindowedLaunchRequest request,
                           WindowedApplicationServices& services) {
    WindowedApplication application(argc, argv, std::move(request), services);
    return application.run();
}

}  // namespace tessarine
