/*
 * Serves the properties window by handing each request to the part that can fulfil it: desktop
 * reveals to the workspace, cloud items to the domain, and ejects to the shared eject flow.
 */
#include "app/ui/windows/live_mounted_storage_properties_services.h"

#include "app/cloud/domain/cloud_domain.h"
#include "app/ui/dialogs/workspace.h"
#include "app/ui/shell/eject_flow.h"

namespace tessarine {

void LiveMountedStoragePropertiesServices::revealFile(const std::string& path) {
    // The workspace may be null, in which case the request is dropped silently.
    if (workspace_) workspace_->revealFiles({path});
}

void LiveMountedStoragePropertiesServices::openFolder(const std::string& path) {
    if (workspace_) workspace_->openFolder(path);
}

QCoro::Task<> LiveMountedStoragePropertiesServices::revealCloudItem(std::string itemIdentifier) {
    return domain_.revealItem(std::move(itemIdentifier));
}

QCoro::Task<> LiveMountedStoragePropertiesServices::signalCloudContainer(std::string itemIdentifier) {
    return domain_.signalCloudContainer(std::move(itemIdentifier));
}

QCoro::Task<> LiveMountedStoragePropertiesServices::ejectInteractively(MountedVolume volume) {
    // The volume is moved into the flow, whose task is returned as it is, so the caller can wait
    // for the eject and receives its outcome.
    return ejectVolume(std::move(volume), manager_, EjectFlowServices{alerts_, liveMountedStorageProcesses(), {}});
}

}  // namespace tessarine
