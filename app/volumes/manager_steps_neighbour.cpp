/*
 * Forwards the orphan removal and the cloud mount to the manager's own methods; neither function
 * is a coroutine, each hands back the task the manager returns.
 */
#include "app/volumes/manager_steps_neighbour.h"

#include "app/volumes/volume_manager.h"

namespace tessarine {

QCoro::Task<std::vector<VolumeEjectFailure>> LiveManagerSteps::removeOrphanedVolumes(VolumeManager& manager) {
    return manager.removeOrphansOfEarlierProcesses();
}

QCoro::Task<MountedVolume> LiveManagerSteps::mountCloudObject(VolumeManager& manager, CloudObjectLocator locator,
                                                              std::string password,
                                                              std::optional<std::string> itemIdentifier,
                                                              std::optional<bool> reveal) {
    // The strings and the locator are moved on, so the password is not copied again at this step.
    return manager.mountCloudObjectThroughProxy(std::move(locator), std::move(password), std::move(itemIdentifier),
                                                reveal);
}

}  // namespace tessarine
