/*
 * Gathers small blocking helpers around mounted volumes: they find attached proxy files, clear
 * mount credentials, turn volumes into restore records, and refuse a source that is already in
 * use. Three coroutines at user-initiated priority wrap the in-use check and the two quit steps,
 * handing the blocking functions to the pool. On the quit path, records are collected first and
 * then passed to the snapshot writer; a volume without a saved password drops out during
 * collection. The functions keep no state of their own between calls.
 */
#include "app/volumes/system/live_adapters.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "app/records/hand_over_writers.h"
#include "app/records/record_items.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/main_actor.h"
#include "app/runtime/mount_texts.h"
#include "app/volumes/system/cli_storage_eject.h"
#include "app/volumes/system/system_adapters.h"
#include "base/errors/platform_error.h"
#include "cloudcore/cloud_json_records.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "cloudcore/records/cloud_proxy_files.h"
#include "platform/files/loop_devices.h"
#include "platform/keychain/keychain_json.h"
#include "registry/hand_over_services.h"

namespace tessarine {
namespace {

bool hasProxyExtension(const std::string& path) { return StorageURL::fileURL(path).pathExtension() == "tvmproxy"; }

}  // namespace

std::set<Uuid, UuidLess> attachedCloudProxyMountIDs(const std::vector<AttachedImage>& images) {
    std::set<Uuid, UuidLess> found;
    for (const AttachedImage& image : images) {
        // The name is tested before the file is read, so images of other kinds cost no read. An
        // image without a path is skipped.
        if (!image.path || !hasProxyExtension(*image.path)) continue;
        if (std::optional<Uuid> mountID = readCloudProxyFileMountID(*image.path)) found.insert(*mountID);
    }
    return found;
}

void purgeMountCredentials(const std::set<Uuid, UuidLess>& keeping) {
    purgeContainerRegistrations();
    records::removeItems(handover::kMountTokenService, std::nullopt);
    records::removeItems(kCloudMountFailureService, std::nullopt);
    // An empty `keeping` spares no cloud mount record, so the caller must gather the IDs still in
    // use before purging.
    removeCloudMountDescriptors(keeping);
}

RestoreCloudLocator restoreCloudLocator(const CloudObjectLocator& locator) {
    // The values are matched to the members by position. Neighbouring members of one type could be
    // swapped without a compile error, so this order must follow the struct.
    return {std::string(cloudProviderRawValue(locator.provider)),
            locator.accountID,
            locator.fileID,
            locator.displayName,
            locator.size,
            locator.revision};
}

std::vector<MountedStorageRestoreRecord> restoreOnLaunchRecords(const std::vector<MountedVolume>& volumes,
                                                                const CloudStorageIdentifier& cloudStorageIdentifier) {
    std::vector<MountedStorageRestoreRecord> records;
    for (const MountedVolume& volume : volumes) {
        // The native identifier wins even when the volume also has a cloud locator. Without one, a
        // cloud volume asks the callback, and any other volume falls back to its own ID.
        std::optional<Uuid> identifier = volume.nativePasswordIdentifier;
        if (!identifier && volume.cloudLocator) {
            // An empty std::function would throw when called. Without a callback the identifier
            // stays empty and the volume gets no record.
            if (cloudStorageIdentifier) identifier = cloudStorageIdentifier(*volume.cloudLocator);
        } else if (!identifier) {
            identifier = volume.id;
        }
        // The saved record is read, checked and wiped without its password being kept.
        if (!identifier || !SavedPasswordStore::hasPassword(*identifier)) continue;
        MountedStorageRestoreRecord record;
        record.version = 1;
        record.passwordIdentifier = *identifier;
        // The kind follows the locator, not the source of the identifier: a volume with both a
        // native identifier and a locator is recorded as cloud, and as read-only whatever its own
        // flag says.
        if (volume.cloudLocator) {
            record.kind = MountedStorageRestoreRecord::Kind::cloud;
            record.readOnly = true;
            record.cloudLocator = restoreCloudLocator(*volume.cloudLocator);
            record.cloudItemIdentifier = volume.cloudItemIdentifier;
        } else {
            record.kind = MountedStorageRestoreRecord::Kind::local;
            record.readOnly = volume.readOnly;
            record.localPath = volume.containerPath;
        }
        records.push_back(std::move(record));
    }
    return records;
}

void writeRestoreOnLaunchSnapshot(const std::vector<MountedStorageRestoreRecord>& records) {
    RestoreSnapshotStore::replace(records);
}

std::optional<SecretText> savedPassword(const MountedStorageRestoreRecord& record) {
    return SavedPasswordStore::password(record.passwordIdentifier);
}

bool cloudAccountMatches(const CloudObjectLocator& locator, const LoadCloudAccount& loadAccount) {
    // The account loader may block, so the main thread is turned away before it is called.
    if (isOnMainActor()) throw PlatformError::posix(EDEADLK);
    const std::optional<CloudAccountRecord> account = loadAccount(locator.provider);
    // A provider without a stored account gives false, the same answer as a different account ID.
    return account && account->accountID == locator.accountID;
}

std::vector<std::string> legacyDriverContainerFiles() { return {}; }

std::vector<AttachedImage> legacyDriverMounts() { return {}; }

std::string realPathOrNormalized(const std::string& path) {
    // With a null buffer, realpath allocates the result, which must be released with free. It
    // fails for a path that does not exist, and then symbolic links stay unresolved in the answer.
    if (char* resolved = ::realpath(path.c_str(), nullptr)) {
        std::string text(resolved);
        ::free(resolved);
        return text;
    }
    return normalizePath(path);
}

void ensureSourceNotOpenReadOnlyIn(const StorageSourceAccess& source, const std::vector<MountEntry>& moduleMounts) {
    if (isOnMainActor()) throw PlatformError::posix(EDEADLK);
    const StorageSourceAccess::Identity& identity = source.identity;
    if (fileBacksLoopDevice(static_cast<dev_t>(identity.device), static_cast<ino_t>(identity.inode)))
        throw PlatformError::posix(EBUSY);
    for (const MountEntry& mount : moduleMounts) {
        struct stat status {};
        // A source that is not an absolute path, such as a URL, names no local file here; stat
        // would look it up relative to the working directory.
        if (mount.source.empty() || mount.source.front() != '/') continue;
        if (::stat(mount.source.c_str(), &status) != 0) continue;
        // Inode numbers repeat across file systems, so device and inode must both match. Since
        // stat follows symbolic links, a mount made through a link to the file is found too.
        if (static_cast<uint64_t>(status.st_dev) == identity.device &&
            static_cast<uint64_t>(status.st_ino) == identity.inode)
            throw PlatformError::posix(EBUSY);
    }
}

QCoro::Task<> ensureSourceNotOpenReadOnly(StorageSourceAccess source) {
    // The mount entries are read inside the work, so both the listing and the check run off the
    // main thread, where the check would throw EDEADLK. The work holds its own copy of the source.
    auto work = [source] { ensureSourceNotOpenReadOnlyIn(source, CLIStorageEject::moduleMountEntries()); };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

bool isSameStorageFile(const StorageSourceAccess& source, const MountedVolume& volume) {
    return storageMatchesPaths(source, {volume.containerPath});
}

bool isSameStorageFile(const StorageSourceAccess& source, const std::string& path) {
    return storageMatchesPaths(source, {path});
}

QCoro::Task<std::vector<MountedStorageRestoreRecord>> collectRestoreOnLaunchRecords(
    std::vector<MountedVolume> volumes, CloudStorageIdentifier cloudStorageIdentifier) {
    // The callback moves into the work and is called on the pool thread, so it must not depend on
    // running on the main thread.
    auto work = [volumes = std::move(volumes), cloudStorageIdentifier = std::move(cloudStorageIdentifier)] {
        return restoreOnLaunchRecords(volumes, cloudStorageIdentifier);
    };
    co_return co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

QCoro::Task<> saveRestoreOnLaunchSnapshot(std::vector<MountedStorageRestoreRecord> records) {
    auto work = [records = std::move(records)] { writeRestoreOnLaunchSnapshot(records); };
    co_await runBlockingWork(WorkPriority::userInitiated, std::move(work));
}

}  // namespace tessarine
