/*
 * Maps between file paths and the item identifiers of the mounted cloud volumes, and mounts a
 * volume for a connected account that has none. The coroutines check their arguments first, then
 * hand the blocking work to the pool through runBlockingWork. itemOfPath and userVisiblePathOf are
 * the two directions of the mapping, and in both the attribute read from the file settles which
 * item it is. The two sync flags are read and written outside the pool work only, which lets
 * overlapping sync calls fold into one further pass.
 */
#include "app/cloud/domain/cloud_domain.h"

#include <QtGlobal>

#include <algorithm>
#include <exception>
#include <set>
#include <utility>

#include "app/runtime/blocking_work.h"
#include "app/runtime/cloud_domain_folder.h"
#include "base/errors/platform_error.h"
#include "cloudcore/identity/cloud_file_provider_identity_codec.h"
#include "cloudcore/identity/cloud_storage_locator.h"
#include "platform/files/path_names.h"

namespace tessarine {
namespace {

using Identity = CloudFileProviderItemIdentity;

[[noreturn]] void fail(int code) { throw PlatformError(kCocoaErrorDomain, code); }

std::string namespaceURL(const Uuid& volumeID) { return std::string(kLegacyCloudNamespaceScheme) + volumeID.text(); }

// Collects the (provider, account) pairs that mounted volumes stand for, then mounts each
// connected account not among them. It only adds: a volume whose account is no longer connected
// stays mounted. A mount whose descriptor is absent names no account and so covers none.
void syncDrives(const CloudDomainPlatform& platform) {
    if (!platform.installed()) return;
    try {
        std::set<std::pair<CloudProviderKind, std::string>> mounted;
        for (const LegacyCloudNamespaceMount& mount : platform.namespaceMounts()) {
            if (std::optional<CloudNamespaceDescriptor> descriptor = platform.loadDescriptor(mount.volumeID))
                mounted.emplace(descriptor->provider, descriptor->accountID);
        }
        for (const CloudAccountRecord& account : platform.connectedAccounts()) {
            if (mounted.contains({account.provider, account.accountID})) continue;
            const std::string name(cloudProviderDisplayName(account.provider));
            const CloudNamespaceDescriptor descriptor{1, platform.newVolumeID(), account.provider, account.accountID,
                                                      name};
            // Stored before the mount because the URL carries the volume ID alone; provider and
            // account can be found only through the descriptor.
            platform.storeDescriptor(descriptor);
            try {
                platform.mount(namespaceURL(descriptor.volumeID), name);
            } catch (const std::exception& error) {
                qWarning("the cloud drive %s could not be mounted: %s", name.c_str(), error.what());
                // Each pass draws a new volume ID, so a descriptor left here would belong to no
                // volume and never be picked up again. The loop then goes on with the next
                // account; if the removal itself throws, the outer handler ends the pass.
                platform.removeDescriptor(descriptor.volumeID);
            }
        }
    } catch (const std::exception& error) {
        qWarning("the cloud drives could not be brought up to date: %s", error.what());
    }
}

CloudDomainItem itemOfPath(const CloudDomainPlatform& platform, const std::string& path) {
    if (!platform.installed()) fail(kCocoaFileNoSuchFile);
    const std::string normal = normalizePath(path);
    // The comparison with the mount points and the attribute read both use the normalized path,
    // which must be absolute to lie below a mount point.
    if (!normal.starts_with('/')) fail(kCocoaFileNoSuchFile);
    for (const LegacyCloudNamespaceMount& mount : platform.namespaceMounts()) {
        if (!relativePath(normal, mount.mountPoint)) continue;
        std::optional<std::string> identifier = platform.itemIdentifier(normal);
        // The first mount that holds the path decides. A file there without the attribute fails at
        // once and no further mount is tried.
        if (!identifier) fail(kCocoaFileNoSuchFile);
        return {std::move(*identifier), std::string(kCloudDomainIdentifier)};
    }
    fail(kCocoaFileNoSuchFile);
}

// Climbs the parent identifiers to the first item that is not a remoteItem, gathering names from
// the leaf upwards, then finds the volume of that root's provider and account. With the mount
// point "/m/Drive" and the gathered names "c.txt", "b" the path is "/m/Drive/b/c.txt".
std::string userVisiblePathOf(const CloudDomainPlatform& platform, const std::string& itemIdentifier) {
    std::optional<Identity> item = CloudFileProviderIdentityCodec::decodeItemIdentifier(itemIdentifier);
    if (!item) fail(kCocoaFileReadCorruptFile);
    // Each identifier holds its parent's, so the chain ends within the text.
    std::vector<std::string> names;
    Identity current = std::move(*item);
    while (current.kind == Identity::Kind::remoteItem) {
        // Each name becomes exactly one component of the path built below; any other name would
        // make the path lead somewhere else.
        if (!isSingleComponentName(current.name)) fail(kCocoaFileNoSuchFile);
        names.push_back(current.name);
        std::optional<Identity> parent = CloudFileProviderIdentityCodec::decodeItemIdentifier(current.parentIdentifier);
        // The volume is chosen by the root's provider and account alone, so each step of the chain
        // must agree with them or the item would be sought in another account's volume.
        if (!parent || parent->provider != current.provider || parent->accountID != current.accountID)
            fail(kCocoaFileNoSuchFile);
        current = std::move(*parent);
    }
    std::optional<std::string> path;
    for (const LegacyCloudNamespaceMount& mount : platform.namespaceMounts()) {
        const std::optional<CloudNamespaceDescriptor> descriptor = platform.loadDescriptor(mount.volumeID);
        if (descriptor && descriptor->provider == current.provider && descriptor->accountID == current.accountID) {
            path = mount.mountPoint;
            break;
        }
    }
    if (!path) fail(kCocoaFileNoSuchFile);
    // The names were gathered leaf first, so they are appended in reverse.
    for (auto name = names.rbegin(); name != names.rend(); ++name) *path += "/" + *name;
    // The path was built from names, and a different item may bear them by now. Reading the
    // attribute back proves that the file is the one asked for; a file without the attribute
    // compares unequal and fails too.
    if (platform.itemIdentifier(*path) != itemIdentifier) fail(kCocoaFileNoSuchFile);
    return *path;
}

}  // namespace

CloudDomain::CloudDomain(std::shared_ptr<const CloudDomainPlatform> platform) : platform_(std::move(platform)) {}

std::vector<CloudDomainDescription> CloudDomain::installedDomainsNow() const {
    if (!platform_->installed()) return {};
    return {{std::string(kCloudDomainIdentifier), std::string(kCloudDomainDisplayName)}};
}

QCoro::Task<> CloudDomain::sync() {
    // The caller that finds a pass running returns at once, before the further pass it asked for
    // has run. Several such calls during one pass lead to one further pass, not one each.
    if (syncing_) {
        syncAgain_ = true;
        co_return;
    }
    syncing_ = true;
    do {
        // Cleared before the work starts, so that a request arriving while this coroutine is
        // suspended is still set at the loop's test. Clearing it after the work would lose that
        // request.
        syncAgain_ = false;
        auto work = [platform = platform_] { syncDrives(*platform); };
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
    } while (syncAgain_);
    syncing_ = false;
}

QCoro::Task<std::vector<CloudDomainDescription>> CloudDomain::installedDomains() const {
    co_return installedDomainsNow();
}

QCoro::Task<CloudDomainItem> CloudDomain::identity(StorageURL url) const {
    if (!url.isFileURL()) fail(kCocoaFileNoSuchFile);
    auto work = [platform = platform_, path = url.path()] { return itemOfPath(*platform, path); };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

std::optional<std::string> CloudDomain::domainOfFile(const StorageURL& url) const {
    if (!url.isFileURL()) return std::nullopt;
    try {
        // Runs itemOfPath on the calling thread, without the pool, and turns its failures into "no
        // domain".
        return itemOfPath(*platform_, url.path()).domainIdentifier;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QCoro::Task<> CloudDomain::evict(std::string itemIdentifier, std::string domainIdentifier) const {
    const std::vector<CloudDomainDescription> domains = installedDomainsNow();
    // Checked before any work is queued, so an unknown domain is reported ahead of an identifier
    // that does not decode; the latter comes out of the pool work through co_await.
    if (std::none_of(domains.begin(), domains.end(),
                     [&](const CloudDomainDescription& domain) { return domain.identifier == domainIdentifier; }))
        fail(kCocoaFeatureUnsupported);
    auto work = [platform = platform_, itemIdentifier = std::move(itemIdentifier)] {
        platform->evict(userVisiblePathOf(*platform, itemIdentifier));
    };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

QCoro::Task<std::optional<CloudObjectLocator>> CloudDomain::cloudStorageIdentity(StorageURL url) const {
    if (!url.isFileURL()) co_return std::nullopt;
    std::optional<CloudDomainItem> reference;
    try {
        QCoro::Task<CloudDomainItem> identifying = identity(std::move(url));
        reference = co_await std::move(identifying);
    } catch (const std::exception&) {
        co_return std::nullopt;
    }
    if (reference->domainIdentifier != kCloudDomainIdentifier) co_return std::nullopt;
    const std::optional<Identity> item =
        CloudFileProviderIdentityCodec::decodeItemIdentifier(reference->itemIdentifier);
    if (!item) co_return std::nullopt;
    // The locator is settled before the eviction, so an item that is no storage file keeps its
    // cached contents.
    std::optional<CloudObjectLocator> locator = storageLocator(*item);
    if (!locator) co_return std::nullopt;
    try {
        QCoro::Task<> evicting = evict(reference->itemIdentifier, reference->domainIdentifier);
        co_await std::move(evicting);
    } catch (const std::exception& error) {
        // The locator is already known and does not depend on the eviction, so a failure here is
        // logged and the answer still given.
        qWarning("a cloud storage's downloaded copy could not be released: %s", error.what());
    }
    co_return locator;
}

QCoro::Task<> CloudDomain::revealItem(std::string itemIdentifier) const {
    // userVisiblePathOf decodes the identifier again; this first check exists to report a corrupt
    // identifier ahead of a domain that is not installed.
    if (!CloudFileProviderIdentityCodec::decodeItemIdentifier(itemIdentifier)) fail(kCocoaFileReadCorruptFile);
    if (installedDomainsNow().empty()) fail(kCocoaFeatureUnsupported);
    auto work = [platform = platform_, itemIdentifier = std::move(itemIdentifier)] {
        return userVisiblePathOf(*platform, itemIdentifier);
    };
    const std::string path = co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
    // Called after the co_await and not inside the work, because show belongs on the main actor
    // while finding the path blocks.
    platform_->show(path);
}

QCoro::Task<> CloudDomain::signalCloudContainer(std::string) const { co_return; }

QCoro::Task<> CloudDomain::signalCloudWorkingSet() const { co_return; }

}  // namespace tessarine
