/*
 * Builds the texts of the storage refusals: a fixed sentence for each edition refusal, and a
 * generic one from domain and code for creation errors.
 */
#include "engine/interface/policy/storage_build_policy_error.h"

namespace tessarine {

std::string StorageBuildPolicyError::description() const {
    switch (kind_) {
        case Kind::readOnlyEdition:
            return "This edition opens storages read-only. Creating or modifying storage contents and headers is "
                   "unavailable.";
        case Kind::networkStorageUnavailable:
            return "Opening storages through SMB or another network filesystem is unavailable in this edition.";
        case Kind::unverifiedStream:
            return "This edition requires a verified local read-only storage source.";
    }
    // Reached only when kind_ holds a value outside the enumeration.
    return {};
}

std::string StorageCreationPublicationError::description() const {
    // For smbCreationDisabled the bracket ends in "error 0.".
    return "The operation couldn't be completed. (" + errorDomain() + " error " + std::to_string(errorCode()) + ".)";
}

}  // namespace tessarine
