#pragma once

// The cloud domain on this system: the folder "<mount root>/Tessarine Clouds"
// with one read-only cloud namespace volume per connected provider, and the
// operations through which the application reaches the items of those
// volumes. An item's identifier is the extended attribute the volume gives
// each file and folder; a name never decides which item a path is.

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/tool_output.h"
#include "base/values/uuid.h"
#include "cloudcore/cloud_types.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "engine/interface/policy/storage_url.h"

namespace tessarine {

// What the domain reaches of the system. `installed` answers at once on any
// thread; every other member but `show` blocks and runs off the main actor;
// each throws its failure.
class CloudDomainPlatform {
public:
    virtual ~CloudDomainPlatform() = default;

    // Whether this build's file-system module serves the domain's volumes.
    virtual bool installed() const = 0;
    // This user's namespace volumes mounted in the domain's folder.
    virtual std::vector<LegacyCloudNamespaceMount> namespaceMounts() const = 0;
    virtual std::optional<CloudNamespaceDescriptor> loadDescriptor(const Uuid& volumeID) const = 0;
    virtual void storeDescriptor(const CloudNamespaceDescriptor& descriptor) const = 0;
    virtual void removeDescriptor(const Uuid& volumeID) const = 0;
    // The accounts of the providers that are connected.
    virtual std::vector<CloudAccountRecord> connectedAccounts() const = 0;
    virtual Uuid newVolumeID() const = 0;
    // Mounts the volume's URL read-only at the folder of that name in the
    // domain's folder; answers the mount point.
    virtual std::string mount(const std::string& url, const std::string& folderName) const = 0;
    // The item-identifier attribute of the path itself (no link followed);
    // none when it carries none.
    virtual std::optional<std::string> itemIdentifier(const std::string& path) const = 0;
    // Drops what the system keeps of the file's contents.
    virtual void evict(const std::string& path) const = 0;
    // On the main actor: shows the path selected in the file manager.
    virtual void show(const std::string& path) const = 0;
};

struct CloudDomainDescription {
    std::string identifier;
    std::string displayName;
    friend bool operator==(const CloudDomainDescription&, const CloudDomainDescription&) = default;
};

// A file's item and the domain that lists it.
struct CloudDomainItem {
    std::string itemIdentifier;
    std::string domainIdentifier;
    friend bool operator==(const CloudDomainItem&, const CloudDomainItem&) = default;
};

// Errors are PlatformErrors of the file-error domain: fileNoSuchFile (4),
// fileReadCorruptFile (259), featureUnsupported (3328). The operations hold
// no state of their own; any number may run at once. The domain outlives the
// operations it starts.
class CloudDomain {
public:
    explicit CloudDomain(std::shared_ptr<const CloudDomainPlatform> platform);

    // Mounts the volume of every connected provider that has none, with a new
    // descriptor; a failed mount takes its descriptor away again and is
    // logged. Asked for while one runs, it makes that one run once more and
    // ends at once. Never throws.
    QCoro::Task<> sync();

    // This domain when it is installed, else nothing.
    QCoro::Task<std::vector<CloudDomainDescription>> installedDomains() const;
    // The item of a file of one of the domain's volumes; fileNoSuchFile
    // elsewhere, for a file without the attribute and without the domain.
    QCoro::Task<CloudDomainItem> identity(StorageURL url) const;
    // The domain of the file at `url` when one of the domain's volumes shows
    // it as an item, else none. Blocking; any thread; never throws.
    std::optional<std::string> domainOfFile(const StorageURL& url) const;
    // featureUnsupported for a domain that is not installed;
    // fileReadCorruptFile for an identifier that does not decode,
    // fileNoSuchFile for an item no volume shows; else the file's error.
    QCoro::Task<> evict(std::string itemIdentifier, std::string domainIdentifier) const;
    // The locator of a storage file of the domain, its eviction asked for
    // first; nothing for everything else. Never throws.
    QCoro::Task<std::optional<CloudObjectLocator>> cloudStorageIdentity(StorageURL url) const;
    // On the main actor: fileReadCorruptFile before anything else for an
    // identifier that does not decode, then featureUnsupported, then
    // fileNoSuchFile for an item no volume shows.
    QCoro::Task<> revealItem(std::string itemIdentifier) const;
    // The volumes list afresh by themselves: nothing to tell them. Never throw.
    QCoro::Task<> signalCloudContainer(std::string itemIdentifier) const;
    QCoro::Task<> signalCloudWorkingSet() const;

private:
    std::vector<CloudDomainDescription> installedDomainsNow() const;

    // Shared with the work on the pool, which may outlast the domain.
    std::shared_ptr<const CloudDomainPlatform> platform_;
    bool syncing_ = false;
    bool syncAgain_ = false;
};

}  // namespace tessarine
