#pragma once

#include "app/ui/mount/cloud_storage_passwords.h"

namespace tessarine {

class CloudDomain;

// The cloud storages' passwords on the running system: saved under the
// identifier of their provider, account and file, their items signalled
// through `domain`, which outlives them. A test may answer one member its
// own way.
class LiveCloudStoragePasswords : public CloudStoragePasswords {
public:
    explicit LiveCloudStoragePasswords(CloudDomain& domain) : domain_(domain) {}

    std::optional<Uuid> cloudStorageIdentifier(const CloudObjectLocator& locator) override;
    QCoro::Task<> signalCloudContainer(std::string itemIdentifier) override;

private:
    CloudDomain& domain_;
};

}  // namespace tessarine
