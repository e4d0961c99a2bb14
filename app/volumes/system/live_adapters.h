#pragma once

// The adapters around the live System: cloud proxy files, the keychain purge,
// the restore-on-launch records and snapshot, saved passwords of restore
// records, real paths and the check that a storage is not already open
// read-only elsewhere. Blocking unless they say otherwise; never on the main
// thread.

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/records/restore_snapshot.h"
#include "app/records/saved_passwords.h"
#include "app/runtime/tool_output.h"
#include "app/volumes/volume_types.h"
#include "engine/interface/sources/storage_source_access.h"
#include "platform/files/volume_facts.h"

namespace tessarine {

// The mount IDs of the attached images that are readable proxy files.
std::set<Uuid, UuidLess> attachedCloudProxyMountIDs(const std::vector<AttachedImage>& images);

// Container registrations, mount tokens and cloud mount failures go, then
// every cloud mount record except those whose account is the text of a kept
// mount ID. Each step takes the keychain lock by itself; nothing fails.
void purgeMountCredentials(const std::set<Uuid, UuidLess>& keeping);

// One record per volume whose password is saved (version 1): cloud volumes
// read-only under their cloud storage identifier, native volumes under their
// password identifier, others under their ID. `cloudStorageIdentifier` answers
// the identifier of a locator (none: the volume gets no record). Never fails.
using CloudStorageIdentifier = std::function<std::optional<Uuid>(const CloudObjectLocator&)>;
std::vector<MountedStorageRestoreRecord> restoreOnLaunchRecords(const std::vector<MountedVolume>& volumes,
                                                                const CloudStorageIdentifier& cloudStorageIdentifier);
// A non-empty list becomes the clean-quit snapshot (throws its encoding or
// keychain error); an empty one removes every snapshot item.
void writeRestoreOnLaunchSnapshot(const std::vector<MountedStorageRestoreRecord>& records);
// The saved password the record names, when one of version 1 is readable.
std::optional<SecretText> savedPassword(const MountedStorageRestoreRecord& record);

// The snapshot's form of a locator; the manager reads it back when it restores.
RestoreCloudLocator restoreCloudLocator(const CloudObjectLocator& locator);

// The provider's stored account, when it has one: the application's cloud
// layer above holds the accounts (CloudStoreIO::loadAccount).
using LoadCloudAccount = std::function<std::optional<CloudAccountRecord>(CloudProviderKind)>;
// Whether the locator's provider has a stored account whose ID is the
// locator's. Blocking; never on the main thread.
bool cloudAccountMatches(const CloudObjectLocator& locator, const LoadCloudAccount& loadAccount);

// The containers the legacy disk driver holds, and its attached images. This
// platform has no legacy disk driver, so there is never a driver instance:
// both lists are empty, and nothing can fail.
std::vector<std::string> legacyDriverContainerFiles();
std::vector<AttachedImage> legacyDriverMounts();

// realpath of the path, else its normalised text.
std::string realPathOrNormalized(const std::string& path);

// Throws EBUSY when the storage file backs a loop device or is the source of
// a mount of the file-system module (`moduleMounts`, the fuse.tessarine
// entries of the mount table). Blocking; EDEADLK on the main thread.
void ensureSourceNotOpenReadOnlyIn(const StorageSourceAccess& source, const std::vector<MountEntry>& moduleMounts);
// The same against the live mount table, on a pool thread; resumes on the
// caller's thread.
QCoro::Task<> ensureSourceNotOpenReadOnly(StorageSourceAccess source);

// Whether the storage is the volume's container file, or the file at `path`
// (by path, or for ".tvc" paths by device, inode and birth time). EDEADLK on
// the main thread.
bool isSameStorageFile(const StorageSourceAccess& source, const MountedVolume& volume);
bool isSameStorageFile(const StorageSourceAccess& source, const std::string& path);

// The wrappers of the quit path: each runs its step once in a blocking-work
// task at user-initiated priority and resumes on the caller's thread.
QCoro::Task<std::vector<MountedStorageRestoreRecord>> collectRestoreOnLaunchRecords(
    std::vector<MountedVolume> volumes, CloudStorageIdentifier cloudStorageIdentifier);
QCoro::Task<> saveRestoreOnLaunchSnapshot(std::vector<MountedStorageRestoreRecord> records);

}  // namespace tessarine
