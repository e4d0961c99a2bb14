// Restore on launch: the storages mounted at the last clean quit are mounted
// again with their saved passwords. Each record's outcome is one of a small
// table (kept or dropped, counted or not); the kept records are written back
// and the user is told once how many storages stayed closed.

#include <QPointer>

#include "app/runtime/blocking_work.h"
#include "app/volumes/volume_manager.h"
#include "base/memory/wipe_secret.h"

namespace tessarine {
namespace {

constexpr std::string_view kPasswordUnavailable =
    "could not restore encrypted storage because its saved password is unavailable";

// The manager's form of a snapshot locator; none for a provider it does not know.
std::optional<CloudObjectLocator> restoredLocator(const RestoreCloudLocator& stored) {
    const std::optional<CloudProviderKind> provider = cloudProviderFromRawValue(stored.provider);
    if (!provider) return std::nullopt;
    return CloudObjectLocator{*provider,          stored.accountID, stored.fileID,
                              stored.displayName, stored.size,      stored.revision};
}

}  // namespace

QCoro::Task<> VolumeManager::restoreOnLaunch() {
    using Record = MountedStorageRestoreRecord;
    // The restore runs unawaited at start-up: after every wait it ends quietly
    // when the manager is already gone.
    const QPointer<VolumeManager> alive(this);
    std::vector<Record> records;
    try {
        auto loading = [restore = neighbours_.restoreRecords] { return restore->loadRestoreSnapshot(); };
        records = co_await runBlockingWork(WorkPriority::userInitiated, std::move(loading));
        if (!alive) co_return;
    } catch (const std::exception& error) {
        if (!alive) co_return;
        // The store answers an empty list for what it cannot use; a seam that
        // throws anyway restores nothing.
        qWarning("the restore-on-launch snapshot could not be read: %s", error.what());
        co_return;
    }
    if (records.empty()) co_return;

    std::vector<Record> kept;
    int64_t failures = 0;
    for (Record& record : records) {
        if (orphanedStorageIdentities_.contains(record.passwordIdentifier)) {
            kept.push_back(std::move(record));
            ++failures;
            continue;
        }

        auto lookUp = [restore = neighbours_.restoreRecords, record]() -> std::optional<SecretText> {
            try {
                return restore->savedPassword(record);
            } catch (const std::exception&) {
                return std::nullopt;
            }
        };
        std::optional<SecretText> saved = co_await runBlockingWork(WorkPriority::userInitiated, std::move(lookUp));
        if (!alive) co_return;
        if (!saved) {
            appendLog(kPasswordUnavailable);
            ++failures;
            continue;
        }

        std::string password(saved->view());
        saved.reset();
        std::exception_ptr failure;
        std::string kind;
        if (record.kind == Record::Kind::cloud) {
            const std::optional<CloudObjectLocator> locator =
                record.cloudLocator ? restoredLocator(*record.cloudLocator) : std::nullopt;
            if (!locator) {
                wipeSecret(password);
                continue;
            }
            auto check = [restore = neighbours_.restoreRecords, locator = *locator] {
                try {
                    return restore->cloudAccountMatches(locator);
                } catch (const std::exception&) {
                    return false;
                }
            };
            const bool accountMatches = co_await runBlockingWork(WorkPriority::userInitiated, std::move(check));
            if (!alive) {
                wipeSecret(password);
                co_return;
            }
            if (!accountMatches) {
                wipeSecret(password);
                kept.push_back(std::move(record));
                ++failures;
                continue;
            }
            kind = "cloud";
            try {
                // The route ignores the record's read-only flag.
                QCoro::Task<MountedVolume> mounting =
                    mountCloudObject(*locator, password, record.cloudItemIdentifier, false);
                co_await std::move(mounting);
            } catch (...) {
                failure = std::current_exception();
            }
        } else {
            if (!record.localPath) {
                wipeSecret(password);
                continue;
            }
            kind = "local";
            LocalMountRequest request;
            request.url = StorageURL::fileURL(*record.localPath);
            request.path = *record.localPath;
            request.password = password;
            request.readOnly = record.readOnly;
            request.reveal = false;
            try {
                QCoro::Task<MountedVolume> mounting = mountLocalStorage(std::move(request));
                co_await std::move(mounting);
            } catch (...) {
                failure = std::current_exception();
            }
        }
        wipeSecret(password);
        if (!alive) co_return;

        if (!failure) {
            appendLog("restored " + kind + " encrypted storage after clean disconnect");
            continue;
        }
        appendLog("could not restore encrypted storage: " + describeError(failure));
        kept.push_back(std::move(record));
        ++failures;
    }

    auto write = [restore = neighbours_.restoreRecords, kept] { restore->replaceRestoreSnapshot(kept); };
    try {
        co_await runBlockingWork(WorkPriority::userInitiated, std::move(write));
        if (!alive) co_return;
    } catch (...) {
        if (!alive) co_return;
        appendLog("could not update the restore-on-launch snapshot: " + describeError(std::current_exception()));
    }

    if (failures > 0 && notifyImportantEvent_) {
        ImportantNotificationEvent event;
        event.kind = ImportantNotificationEvent::Kind::restorationFailed;
        event.count = failures;
        notifyImportantEvent_(event);
    }
}

}  // namespace tessarine
