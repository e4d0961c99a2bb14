#pragma once

#include <QCoro/QCoroTask>

#include <memory>
#include <string>
#include <vector>

#include "app/volumes/volume_types.h"

namespace tessarine {

// The records that outlive a mount: the container registration the
// extension's reader takes the password from, the cloud mounts' tokens,
// descriptors and failure records, and the list of recent containers.
// (`register` is a keyword, so its member is `register_`.)
class VolumeRecordsPort {
public:
    template <class T>
    using Task = QCoro::Task<T>;

    virtual ~VolumeRecordsPort() = default;

    virtual Task<void> register_(Uuid identifier, std::string name, std::string password) = 0;
    virtual Task<void> removeRegistration(Uuid identifier) = 0;

    virtual Task<void> storeToken(std::string token, std::string account) = 0;
    virtual Task<void> discardToken(std::string account) = 0;
    virtual Task<void> registerCloud(CloudMountDescriptor descriptor) = 0;
    virtual Task<void> removeCloudRegistration(Uuid mountID) = 0;
    // The record, or none.
    virtual Task<std::shared_ptr<const CloudMountFailureRecord>> cloudFailure(Uuid mountID) = 0;
    virtual Task<void> clearCloudFailure(Uuid mountID) = 0;

    // Synchronous; a system without this port keeps no list.
    virtual void noteRecent(StorageURL url) = 0;
    virtual std::vector<StorageURL> recentContainers() = 0;
    virtual void clearRecents() = 0;
};

}  // namespace tessarine
