/*
 * Joins the cloud domain to the mount table, the stored records, the file-system host, the page
 * cache and the file manager, mostly by forwarding. The folder fixed at construction ties mounting
 * and listing together: mount puts volumes below it and namespaceMounts recognises them by it, so
 * both must use the same value.
 */
#include "app/cloud/domain/live_cloud_domain_platform.h"

#include <unistd.h>

#include <utility>

#include "app/cloud/cloud_store_io.h"
#include "app/cloud/domain/cloud_domain_live.h"
#include "app/records/record_items.h"
#include "app/runtime/cloud_domain_folder.h"
#include "app/runtime/workspace.h"
#include "app/volumes/system/fs_client.h"
#include "platform/edition/edition.h"
#include "platform/files/mount_root.h"
#include "platform/random/random_uuid.h"

namespace tessarine {

LiveCloudDomainPlatform::LiveCloudDomainPlatform(std::shared_ptr<Workspace> workspace)
    : folder_(cloudDomainFolder(liveMountRoot())), workspace_(std::move(workspace)) {}

bool LiveCloudDomainPlatform::installed() const { return buildEdition() == Edition::full; }

std::vector<LegacyCloudNamespaceMount> LiveCloudDomainPlatform::namespaceMounts() const {
    // The table is scanned afresh on each call, so nothing has to be refreshed after a mount. The
    // effective user ID leaves out other users' volumes.
    return cloudNamespaceMountsOf(KernelMountTable::scan(), folder_, ::geteuid());
}

std::optional<CloudNamespaceDescriptor> LiveCloudDomainPlatform::loadDescriptor(const Uuid& volumeID) const {
    return loadCloudNamespaceDescriptor(volumeID);
}

void LiveCloudDomainPlatform::storeDescriptor(const CloudNamespaceDescriptor& descriptor) const {
    storeCloudNamespaceDescriptor(descriptor);
}

void LiveCloudDomainPlatform::removeDescriptor(const Uuid& volumeID) const {
    records::removeItems(kCloudVolumeService, volumeID.text());
}

std::vector<CloudAccountRecord> LiveCloudDomainPlatform::connectedAccounts() const {
    std::vector<CloudAccountRecord> accounts;
    for (CloudProviderKind provider : kAllCloudProviders) {
        CloudStoreIO::AccountState state = CloudStoreIO::loadAccountState(provider);
        // A disconnected provider can still have its account record, so the record alone is not
        // enough; testing the account as well guards the dereference.
        if (state.isConnected && state.account) accounts.push_back(std::move(*state.account));
    }
    return accounts;
}

Uuid LiveCloudDomainPlatform::newVolumeID() const { return randomUuid(); }

std::string LiveCloudDomainPlatform::mount(const std::string& url, const std::string& folderName) const {
    const FSClient host = FSClient::live();
    // The live client only supplies the host's path. A second client is made with the domain's
    // folder, so that the volume lands where namespaceMounts looks for it.
    return FSClient({host.configuration().hostPath, folder_}).mount(url, true, {}, folderName);
}

std::optional<std::string> LiveCloudDomainPlatform::itemIdentifier(const std::string& path) const {
    return cloudItemIdentifierAttribute(path);
}

void LiveCloudDomainPlatform::evict(const std::string& path) const { evictCachedContents(path); }

void LiveCloudDomainPlatform::show(const std::string& path) const {
    if (workspace_) workspace_->revealFiles({path});
}

}  // namespace tessarine
