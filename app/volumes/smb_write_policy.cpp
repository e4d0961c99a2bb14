#include "app/volumes/smb_write_policy.h"

namespace tessarine {

int SMBWritePolicyState::storageOperationCount = 0;
bool SMBWritePolicyState::policyChanging = false;

std::string SMBAccessPolicyError::description() const {
    switch (kind_) {
        case Kind::writesDisabled:
            return "Writing to storages on SMB shares is not available in this edition.";
        case Kind::ejectWritableStorages:
            return "Eject the storages opened for writing from SMB shares before changing this setting.";
        case Kind::operationInProgress:
            return "A storage operation is in progress. Wait for it to finish, then try again.";
    }
    return {};
}

StorageOperationScope::StorageOperationScope() {
    if (SMBWritePolicyState::policyChanging)
        throw SMBAccessPolicyError(SMBAccessPolicyError::Kind::operationInProgress);
    ++SMBWritePolicyState::storageOperationCount;
}

}  // namespace tessarine
