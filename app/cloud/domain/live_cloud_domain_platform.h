#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/cloud/domain/cloud_domain.h"

namespace tessarine {

class Workspace;

// The domain over this system: installed in the full edition, its folder
// under the mount root as it stands when the platform is made, the mount
// table, the keychain's descriptors and accounts, the file-system host, the
// volumes' extended attribute, the page cache and the file manager of
// `workspace` (none: nothing shown).
class LiveCloudDomainPlatform : public CloudDomainPlatform {
public:
    explicit LiveCloudDomainPlatform(std::shared_ptr<Workspace> workspace);

    bool installed() const override;
    std::vector<LegacyCloudNamespaceMount> namespaceMounts() const override;
    std::optional<CloudNamespaceDescriptor> loadDescriptor(const Uuid& volumeID) const override;
    void storeDescriptor(const CloudNamespaceDescriptor& descriptor) const override;
    void removeDescriptor(const Uuid& volumeID) const override;
    std::vector<CloudAccountRecord> connectedAccounts() const override;
    Uuid newVolumeID() const override;
    std::string mount(const std::string& url, const std::string& folderName) const override;
    std::optional<std::string> itemIdentifier(const std::string& path) const override;
    void evict(const std::string& path) const override;
    void show(const std::string& path) const override;

private:
    std::string folder_;
    std::shared_ptr<Workspace> workspace_;
};

}  // namespace tessarine
