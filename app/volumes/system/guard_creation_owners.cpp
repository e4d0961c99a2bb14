/*
 * Hands out a new StorageGuardCreationClient on each call, so separate creations share no client.
 */
#include "app/volumes/system/guard_creation_owners.h"

#include "app/protection/storage_guard_creation_client.h"

namespace tessarine {

std::shared_ptr<StorageCreationOwnership> GuardCreationOwners::makeCreationOwner() {
    return std::make_shared<StorageGuardCreationClient>();
}

}  // namespace tessarine
