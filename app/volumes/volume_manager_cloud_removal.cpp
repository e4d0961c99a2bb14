// Removing a cloud provider (refusal while one of its storages is being
// mounted, the mark that keeps new cloud mounts of it out, the eject of its
// storages) and the removal of legacy cloud mounts: whole cloud drives
// ("tessarine-cloud-volume://mount/<UUID>") and single cloud storages
// ("tessarine-cloud://mount/<UUID>") that an older build left in the mount
// table.

#include "app/records/record_items.h"
#include "app/runtime/blocking_work.h"
#include "app/volumes/volume_manager.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "cloudcore/records/cloud_proxy_files.h"

namespace tessarine {
namespace {

// Deletions report nothing: a record left behind goes with the next start-up.
void deleteQuietly(std::string_view service, std::optional<std::string> account) {
    // Takes the account as an owned string because callers run this later inside blocking work;
    // the view made here only has to last for the call. A std::exception becomes a warning, so a
    // failed deletion does not turn a finished unmount into a failure.
    try {
        records::removeItems(service, account ? std::optional<std::string_view>(*account) : std::nullopt);
    } catch (const std::exception& error) {
        qWarning("a legacy cloud record could not be deleted: %s", error.what());
    }
}

// The last component of a mount point names the provider: "Google Drive",
// or "Google Drive 2" for a second one (never "Google Drive2").
bool mountPointNamesProvider(const std::string& mountPoint, CloudProviderKind provider) {
    // With the name "Google Drive" (12 characters), "/Volumes/Google Drive 2/" is cut to "Google
    // Drive 2", whose character at index 12 is a space, so it matches; "Google Drive2" has '2'
    // there and does not. A path without any slash is compared whole, since npos + 1 is 0.
    std::string_view point = mountPoint;
    while (point.size() > 1 && point.back() == '/') point.remove_suffix(1);
    const std::string_view last = point.substr(point.rfind('/') + 1);
    const std::string_view name = cloudProviderDisplayName(provider);
    if (last == name) return true;
    return last.size() > name.size() && last.substr(0, name.size()) == name && last[name.size()] == ' ';
}

}  // namespace

// Both refusals come before the insert, so a call that throws leaves the set as it was. A caller
// that got an exception must therefore not call endCloudProviderRemoval: that would lift the mark
// of the removal already under way. Nothing is awaited between the checks and the insert.
void VolumeManager::beginCloudProviderRemoval(CloudProviderKind provider) {
    if (cloudProvidersBeingRemoved_.contains(provider)) throw MountError::cloudAccountChanging(provider);
    // The closing colon ends the provider part: a raw value "abc" gives "cloud:abc:", which does
    // not match a key starting with "cloud:abcd:".
    const std::string prefix = "cloud:" + std::string(cloudProviderRawValue(provider)) + ":";
    for (const std::string& key : mounting_) {
        if (key.starts_with(prefix)) throw MountError::mountInProgress(std::string(cloudProviderDisplayName(provider)));
    }
    cloudProvidersBeingRemoved_.insert(provider);
}

// Must follow each successful beginCloudProviderRemoval, also when the removal fails, or later
// removals of this provider keep being refused. Erasing a provider that is not marked does
// nothing.
void VolumeManager::endCloudProviderRemoval(CloudProviderKind provider) { cloudProvidersBeingRemoved_.erase(provider); }

QCoro::Task<std::vector<VolumeEjectFailure>> VolumeManager::ejectCloudProviderVolumes(CloudProviderKind provider,
                                                                                      bool force) {
    // Copies are collected first, because volumes_ changes while the ejects run.
    std::vector<MountedVolume> selected;
    for (const MountedVolume& volume : volumes_) {
        if (volume.cloudLocator && volume.cloudLocator->provider == provider) selected.push_back(volume);
    }
    // The list is passed even when it is empty. ejectAll then returns no failures, whereas passing
    // no list at all would make it eject every mounted volume.
    QCoro::Task<std::vector<VolumeEjectFailure>> ejecting = ejectAll(std::move(selected), force);
    co_return co_await std::move(ejecting);
}

// Takes its arguments by value so that the coroutine owns them across its waits. Returns false
// only when the unmount, which is not forced, reports a failure; in that case the directory and
// the list entry stay untouched. Callers drop the stored records only after true.
QCoro::Task<bool> VolumeManager::removeLegacyCloudMount(LegacyCloudNamespaceMount mount, std::string kind) {
    QCoro::Task<std::optional<UnmountFailure>> unmounting = system_.host->unmountVolume(mount.mountPoint, false);
    if (const std::optional<UnmountFailure> failed = co_await std::move(unmounting)) {
        appendLog("legacy cloud " + kind + " mount at " + mount.mountPoint +
                  " could not be removed: " + failed->reason);
        co_return false;
    }
    QCoro::Task<bool> removing = system_.host->removeEmptyDirectory(mount.mountPoint);
    // The answer is ignored: a directory that could not be removed does not change the result,
    // because the mount itself is gone.
    co_await std::move(removing);
    // Matching by identifier or by mount point also catches an entry listed under another
    // identifier at the same place. The signal is sent only if an entry really went.
    if (std::erase_if(volumes_, [&](const MountedVolume& volume) {
            return volume.id == mount.volumeID || volume.mountPoint == mount.mountPoint;
        }) > 0) {
        Q_EMIT volumesChanged();
    }
    appendLog("removed legacy cloud " + kind + " mount at " + mount.mountPoint);
    co_return true;
}

// Without a provider all legacy drive mounts are removed, otherwise only those of that provider.
// Returns false if the mount table could not be read or if one of the unmounts failed, and true
// when there was nothing to do.
QCoro::Task<bool> VolumeManager::removeLegacyCloudNamespaceMounts(std::optional<CloudProviderKind> provider) {
    std::vector<ExistingFSKitMount> table;
    try {
        QCoro::Task<std::vector<ExistingFSKitMount>> listing = system_.host->listModuleMounts();
        table = co_await std::move(listing);
    } catch (const std::exception& error) {
        appendLog(std::string("could not inspect legacy cloud mounts: ") + error.what());
        co_return false;
    }
    bool failed = false;
    const std::vector<LegacyCloudNamespaceMount> mounts = legacyCloudMounts(table, kLegacyCloudNamespaceScheme);
    for (const LegacyCloudNamespaceMount& mount : mounts) {
        // Captures the record store and the identifier by value, so the work does not depend on
        // this object or on the loop variable.
        auto load = [keychain = neighbours_.keychainRecords, id = mount.volumeID] {
            return keychain->loadCloudNamespaceDescriptor(id);
        };
        const std::optional<CloudNamespaceDescriptor> descriptor =
            co_await runBlockingWork(WorkPriority::userInitiated, std::move(load));
        if (provider) {
            // The record decides when there is one. Without it the mount folder's name is the only
            // hint left, so a drive whose record was lost can still be matched to its provider.
            const bool selected =
                descriptor ? descriptor->provider == *provider : mountPointNamesProvider(mount.mountPoint, *provider);
            if (!selected) continue;
        }
        QCoro::Task<bool> removing = removeLegacyCloudMount(mount, "namespace");
        if (!co_await std::move(removing)) {
            // The remaining mounts are still tried. Skipping the deletion keeps this drive's
            // record, which a later call needs to tell its provider.
            failed = true;
            continue;
        }
        auto forget = [account = mount.volumeID.text()] { deleteQuietly(kCloudVolumeService, account); };
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(forget));
    }
    // Must come before the sweep below, which would also delete the records of drives that are
    // still mounted.
    if (failed) co_return false;
    if (!provider) {
        // Passing no account addresses the service as a whole, so records that had no entry in the
        // mount table are covered too.
        auto forgetAll = [] { deleteQuietly(kCloudVolumeService, std::nullopt); };
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(forgetAll));
    }
    co_return true;
}

// Works like removeLegacyCloudNamespaceMounts but for single storages: the folder name is not used
// as a fallback, and there is no final sweep, so only records of mounts found in the table are
// dropped.
QCoro::Task<bool> VolumeManager::removeLegacyCloudObjectMounts(std::optional<CloudProviderKind> provider) {
    std::vector<ExistingFSKitMount> table;
    try {
        QCoro::Task<std::vector<ExistingFSKitMount>> listing = system_.host->listModuleMounts();
        table = co_await std::move(listing);
    } catch (const std::exception& error) {
        appendLog(std::string("could not inspect legacy cloud object mounts: ") + error.what());
        co_return false;
    }
    bool failed = false;
    const std::vector<LegacyCloudNamespaceMount> mounts = legacyCloudMounts(table, kLegacyCloudObjectScheme);
    for (const LegacyCloudNamespaceMount& mount : mounts) {
        auto load = [keychain = neighbours_.keychainRecords, id = mount.volumeID] {
            return keychain->loadCloudMountDescriptor(id);
        };
        const std::optional<CloudMountDescriptor> descriptor =
            co_await runBlockingWork(WorkPriority::userInitiated, std::move(load));
        // A provider removal leaves a mount alone unless its record names that provider.
        if (provider && (!descriptor || descriptor->locator.provider != *provider)) continue;
        QCoro::Task<bool> removing = removeLegacyCloudMount(mount, "object");
        if (!co_await std::move(removing)) {
            failed = true;
            continue;
        }
        // Registration and token go only after the unmount succeeded; a storage that is still
        // mounted keeps both.
        QCoro::Task<> unregistering = system_.records->removeCloudRegistration(mount.volumeID);
        co_await std::move(unregistering);
        QCoro::Task<> discarding = system_.records->discardToken(mount.volumeID.text());
        co_await std::move(discarding);
    }
    co_return !failed;
}

}  // namespace tessarine
