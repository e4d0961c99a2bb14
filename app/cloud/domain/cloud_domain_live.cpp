#include "app/cloud/domain/cloud_domain_live.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "app/cloud/cloud_store_io.h"
#include "app/records/record_items.h"
#include "app/runtime/cloud_domain_folder.h"
#include "app/runtime/workspace.h"
#include "app/volumes/system/fs_client.h"
#include "base/errors/platform_error.h"
#include "platform/edition/edition.h"
#include "platform/files/mount_root.h"
#include "platform/files/unique_fd.h"
#include "platform/random/random_uuid.h"

namespace tessarine {
namespace {

// The kernel's bound on one attribute value.
constexpr size_t kAttributeLimit = 65536;

std::vector<CloudAccountRecord> connectedCloudAccounts() {
    std::vector<CloudAccountRecord> accounts;
    for (CloudProviderKind provider : kAllCloudProviders) {
        CloudStoreIO::AccountState state = CloudStoreIO::loadAccountState(provider);
        if (state.isConnected && state.account) accounts.push_back(std::move(*state.account));
    }
    return accounts;
}

}  // namespace

std::vector<LegacyCloudNamespaceMount> cloudNamespaceMountsOf(const std::vector<KernelMountTable::Entry>& entries,
                                                              const std::string& domainFolder, uid_t owner) {
    std::vector<LegacyCloudNamespaceMount> mounts;
    for (const KernelMountTable::Entry& entry : entries) {
        if (entry.filesystem != "tessarine" || entry.owner != owner || !liesBelow(entry.point, domainFolder)) continue;
        if (!entry.source.starts_with(kLegacyCloudNamespaceScheme)) continue;
        const std::string identifier = entry.source.substr(kLegacyCloudNamespaceScheme.size());
        std::optional<Uuid> volumeID = identifier.size() == 36 ? Uuid::parse(identifier) : std::nullopt;
        if (volumeID) mounts.push_back({*volumeID, entry.point});
    }
    return mounts;
}

std::optional<std::string> cloudItemIdentifierAttribute(const std::string& path) {
    std::string value(kAttributeLimit, '\0');
    const ssize_t size = ::lgetxattr(path.c_str(), kCloudItemIdentifierAttribute, value.data(), value.size());
    if (size < 0) {
        // A name the volume no longer lists carries no item either.
        if (errno == ENODATA || errno == ENOTSUP || errno == E2BIG || errno == ERANGE || errno == ENOSYS ||
            errno == ENOENT || errno == ENOTDIR)
            return std::nullopt;
        throw PlatformError::posix(errno);
    }
    value.resize(size_t(size));
    return value;
}

void evictCachedContents(const std::string& path) {
    const UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!file.valid()) throw PlatformError::posix(errno);
    if (const int error = ::posix_fadvise(file.get(), 0, 0, POSIX_FADV_DONTNEED)) throw PlatformError::posix(error);
}

CloudDomainPlatform liveCloudDomainPlatform(std::shared_ptr<Workspace> workspace) {
    CloudDomainPlatform platform;
    platform.installed = buildEdition() == Edition::full;
    platform.mountRoot = liveMountRoot();
    const std::string folder = cloudDomainFolder(platform.mountRoot);
    platform.namespaceMounts = [folder] {
        return cloudNamespaceMountsOf(KernelMountTable::scan(), folder, ::geteuid());
    };
    platform.loadDescriptor = [](const Uuid& volumeID) { return loadCloudNamespaceDescriptor(volumeID); };
    platform.storeDescriptor = [](const CloudNamespaceDescriptor& descriptor) {
        storeCloudNamespaceDescriptor(descriptor);
    };
    platform.removeDescriptor = [](const Uuid& volumeID) {
        records::removeItems(kCloudVolumeService, volumeID.text());
    };
    platform.connectedAccounts = connectedCloudAccounts;
    platform.newVolumeID = [] { return randomUuid(); };
    platform.mount = [folder](const std::string& url, const std::string& folderName) {
        const FSClient host = FSClient::live();
        return FSClient({host.configuration().hostPath, folder}).mount(url, true, {}, folderName);
    };
    platform.itemIdentifier = cloudItemIdentifierAttribute;
    platform.evict = evictCachedContents;
    platform.show = [workspace](const std::string& path) {
        if (workspace) workspace->revealFiles({path});
    };
    return platform;
}

}  // namespace tessarine
