/*
 * Lists busy processes through processesWithOpenFiles, using one lister without state that is made
 * on first use and shared by all callers.
 */
#include "app/ui/shell/live_mounted_storage_processes.h"

namespace tessarine {

std::vector<MountedStorageProcess> LiveMountedStorageProcesses::list(const std::string& mountPoint) const {
    return processesWithOpenFiles(mountPoint);
}

std::shared_ptr<const MountedStorageProcesses> liveMountedStorageProcesses() {
    static const auto live = std::make_shared<const LiveMountedStorageProcesses>();
    return live;
}

}  // namespace tessarine
