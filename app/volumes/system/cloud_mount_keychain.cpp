/*
 * Removes a mount's keychain items, one service per kind of record, and loads its failure record
 * for shared reading.
 */
#include "app/volumes/system/cloud_mount_keychain.h"

#include "app/records/record_items.h"
#include "registry/hand_over_services.h"

namespace tessarine {

void removeCloudMountDescriptor(const Uuid& mountID) { records::removeItems(kCloudMountService, mountID.text()); }

void removeCloudMountFailure(const Uuid& mountID) { records::removeItems(kCloudMountFailureService, mountID.text()); }

// The account is used as given, while the two removals above derive theirs from the ID.
void removeMountToken(std::string_view account) { records::removeItems(handover::kMountTokenService, account); }

std::shared_ptr<const CloudMountFailureRecord> loadCloudMountFailure(const Uuid& mountID) {
    std::optional<CloudMountFailureRecord> record = loadCloudMountFailureRecord(mountID);
    if (!record) return nullptr;
    // Moved, not copied, out of the local optional.
    return std::make_shared<const CloudMountFailureRecord>(std::move(*record));
}

}  // namespace tessarine
