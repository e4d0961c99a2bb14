/*
 * Forwards the question for a storage's identifier to the cloud core's function and the signal for
 * a changed item to the cloud domain.
 */
#include "app/ui/windows/live_cloud_storage_passwords.h"

#include "app/cloud/domain/cloud_domain.h"
#include "cloudcore/identity/cloud_storage_locator.h"

namespace tessarine {

std::optional<Uuid> LiveCloudStoragePasswords::cloudStorageIdentifier(const CloudObjectLocator& locator) {
    // The qualification is needed: the bare name would find this member and call it again without
    // end.
    return tessarine::cloudStorageIdentifier(locator);
}

QCoro::Task<> LiveCloudStoragePasswords::signalCloudContainer(std::string itemIdentifier) {
    return domain_.signalCloudContainer(std::move(itemIdentifier));
}

}  // namespace tessarine
