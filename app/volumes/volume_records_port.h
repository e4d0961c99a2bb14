#pragma once

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/volumes/volume_types.h"

namespace tessarine {

// The records that outlive a mount: the container registration the
// extension's reader takes the password from, the cloud mounts' tokens,
// descriptors and failure records, and the list of recent containers.
// (`register` is a keyword, so its member is `register_`.)
struct VolumeRecordsPort {
    template <class T>
    using Task = QCoro::Task<T>;

    std::function<Task<void>(Uuid identifier, std::string name, std::string password)> register_;
    std::function<Task<void>(Uuid identifier)> removeRegistration;

    std::function<Task<void>(std::string token, std::string account)> storeToken;
    std::function<Task<void>(std::string account)> discardToken;
    std::function<Task<void>(CloudMountDescriptor descriptor)> registerCloud;
    std::function<Task<void>(Uuid mountID)> removeCloudRegistration;
    // The record, or none.
    std::function<Task<std::shared_ptr<const CloudMountFailureRecord>>(Uuid mountID)> cloudFailure;
    std::function<Task<void>(Uuid mountID)> clearCloudFailure;

    // Synchronous; an empty member keeps no list.
    std::function<void(StorageURL url)> noteRecent;
    std::function<std::vector<StorageURL>()> recentContainers;
    std::function<void()> clearRecents;
};

}  // namespace tessarine
