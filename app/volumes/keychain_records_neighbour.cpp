/*
 * Forwards the manager's record calls to the free functions that do the keychain work, on the
 * calling thread.
 */
#include "app/volumes/keychain_records_neighbour.h"

#include "app/records/hand_over_writers.h"
#include "app/records/record_items.h"
#include "app/volumes/keychain_services.h"

namespace tessarine {

std::optional<CloudNamespaceDescriptor> LiveKeychainRecords::loadCloudNamespaceDescriptor(Uuid volumeID) {
    // The qualifier is needed: unqualified, the name would find this member first and the method
    // would call itself. The same holds for the two forwards below.
    return tessarine::loadCloudNamespaceDescriptor(volumeID);
}

std::optional<CloudMountDescriptor> LiveKeychainRecords::loadCloudMountDescriptor(Uuid mountID) {
    return tessarine::loadCloudMountDescriptor(mountID);
}

void LiveKeychainRecords::purgeContainerRegistrations() { tessarine::purgeContainerRegistrations(); }

void LiveKeychainRecords::removeDetachedCloudMountDescriptors(std::set<Uuid, UuidLess> attached) {
    removeCloudMountDescriptors(attached);
}

void LiveKeychainRecords::forgetAllSavedPasswords() { records::removeItems(kSavedPasswordService, std::nullopt); }

}  // namespace tessarine
