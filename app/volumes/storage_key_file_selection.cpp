/*
 * Pairs a chosen path with a fresh id and its capability, and copies the capabilities back out of
 * a list of such selections.
 */
#include "app/volumes/storage_key_file_selection.h"

#include "platform/random/random_uuid.h"

namespace tessarine {

StorageKeyFileSelection StorageKeyFileSelection::make(const std::string& path) {
    TVCKeyFileCapability capability = TVCKeyFileCapability::fromSelectedPath(path);
    return StorageKeyFileSelection{randomUuid(), path, std::move(capability)};
}

std::vector<TVCKeyFileCapability> capabilitiesOf(const std::vector<StorageKeyFileSelection>& selections) {
    std::vector<TVCKeyFileCapability> capabilities;
    capabilities.reserve(selections.size());
    // Duplicates are kept, so the result is as long as the input.
    for (const StorageKeyFileSelection& selection : selections) capabilities.push_back(selection.capability);
    return capabilities;
}

}  // namespace tessarine
