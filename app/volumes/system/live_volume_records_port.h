#pragma once

#include <filesystem>

#include "app/volumes/volume_records_port.h"

namespace tessarine {

// The live records: the container registrations and the cloud mounts'
// records through the registry and the keychain, on the user-initiated pool;
// the recent containers kept in the list at `recents`.
class LiveVolumeRecordsPort final : public VolumeRecordsPort {
public:
    explicit LiveVolumeRecordsPort(std::filesystem::path recents);

    Task<void> register_(Uuid identifier, std::string name, std::string password) override;
    Task<void> removeRegistration(Uuid identifier) override;
    Task<void> storeToken(std::string token, std::string account) override;
    Task<void> discardToken(std::string account) override;
    Task<void> registerCloud(CloudMountDescriptor descriptor) override;
    Task<void> removeCloudRegistration(Uuid mountID) override;
    Task<std::shared_ptr<const CloudMountFailureRecord>> cloudFailure(Uuid mountID) override;
    Task<void> clearCloudFailure(Uuid mountID) override;
    void noteRecent(StorageURL url) override;
    std::vector<StorageURL> recentContainers() override;
    void clearRecents() override;

private:
    std::filesystem::path recents_;
};

}  // namespace tessarine
