#include <sys/prctl.h>
#include <unistd.h>

#include "app/shell/tessarine_mount_entry.h"
#include "app/shell/volume_manager_command_line.h"
#include "app/volumes/system/shared_volume_manager.h"
#include "platform/files/mount_root.h"

int main(int argc, char** argv) {
    // Not traceable by other processes of the same user: the process holds
    // passwords and talks to the protection service on the user's behalf.
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    tessarine::TessarineMountServices services;
    services.edition = tessarine::buildEdition();
    services.mountRoot = [] { return tessarine::mountRoot(std::nullopt); };
    services.protection = tessarine::StorageGuardCommandServices::live();
    // The command-line mount and eject run on the shared volume manager over
    // the live record. The file-system registration check is bound here once
    // it is built; until then its mode says so.
    services.makeVolumes = [] {
        return tessarine::makeVolumeManagerCommandLineVolumes(tessarine::sharedVolumeManager());
    };
    return tessarine::runTessarineMount(argc, argv, std::move(services));
}
