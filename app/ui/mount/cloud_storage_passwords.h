#pragma once

// What a cloud storage's saved password reaches in the cloud layer: the
// identifier it is saved under, and the drive's item, told that its
// password's state changed. Main actor only.

#include <QCoro/QCoroTask>

#include <optional>
#include <string>

#include "base/values/uuid.h"
#include "cloudcore/cloud_types.h"

namespace tessarine {

class CloudStoragePasswords {
public:
    virtual ~CloudStoragePasswords() = default;

    // The identifier the storage's password is saved under; none when it has
    // none.
    virtual std::optional<Uuid> cloudStorageIdentifier(const CloudObjectLocator& locator) = 0;
    // Tells the drive's item that its saved password was kept or forgotten.
    virtual QCoro::Task<> signalCloudContainer(std::string itemIdentifier) = 0;
};

}  // namespace tessarine
