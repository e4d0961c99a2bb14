/*
 * Carries container registrations, mount tokens and cloud mount records to their stores as
 * closures on the blocking pool, and hands the caller the task to await. Each closure owns its
 * arguments, because it can still be running after the member function has returned. Passwords and
 * tokens travel in a SecretString. The recents calls take another path: they run on the calling
 * thread, against the list path fixed at construction.
 */
#include "app/volumes/system/live_volume_records_port.h"

#include "app/records/hand_over_writers.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/secret_string.h"
#include "app/volumes/system/cloud_mount_keychain.h"
#include "app/volumes/system/live_volume_manager_system.h"
#include "registry/container_credentials.h"

namespace tessarine {
namespace {

constexpr auto kRecordsPriority = WorkPriority::userInitiated;

}  // namespace

LiveVolumeRecordsPort::LiveVolumeRecordsPort(std::filesystem::path recents) : recents_(std::move(recents)) {}

// The trailing underscore is needed because register is a reserved word in C++.
QCoro::Task<void> LiveVolumeRecordsPort::register_(Uuid identifier, std::string name, std::string password) {
    auto work = [identifier, name, password = SecretString(std::move(password))] {
        registerContainer(identifier, name, password.text());
    };
    return runBlockingWork(kRecordsPriority, std::move(work));
}

QCoro::Task<void> LiveVolumeRecordsPort::removeRegistration(Uuid identifier) {
    auto work = [identifier] {
        // Best effort: whatever the removal throws ends here, so a caller awaiting the task does
        // not learn of it. The cloud and token removals have no such handler.
        try {
            removeContainerRegistration(identifier);
        } catch (...) {
        }
    };
    return runBlockingWork(kRecordsPriority, std::move(work));
}

QCoro::Task<void> LiveVolumeRecordsPort::storeToken(std::string token, std::string account) {
    // The token is the password itself: it moves into a wiped holder, never a copy.
    auto work = [token = SecretString(std::move(token)), account] { storeMountToken(token.text(), account); };
    return runBlockingWork(kRecordsPriority, std::move(work));
}

QCoro::Task<void> LiveVolumeRecordsPort::discardToken(std::string account) {
    auto work = [account] { removeMountToken(account); };
    return runBlockingWork(kRecordsPriority, std::move(work));
}

QCoro::Task<void> LiveVolumeRecordsPort::registerCloud(CloudMountDescriptor descriptor) {
    auto work = [descriptor] { storeCloudMountDescriptor(descriptor); };
    return runBlockingWork(kRecordsPriority, std::move(work));
}

QCoro::Task<void> LiveVolumeRecordsPort::removeCloudRegistration(Uuid mountID) {
    auto work = [mountID] { removeCloudMountDescriptor(mountID); };
    return runBlockingWork(kRecordsPriority, std::move(work));
}

QCoro::Task<std::shared_ptr<const CloudMountFailureRecord>> LiveVolumeRecordsPort::cloudFailure(Uuid mountID) {
    auto work = [mountID] {
        try {
            return loadCloudMountFailure(mountID);
        } catch (...) {
            // A load that throws gives a null pointer, so callers must test the result before
            // reading it. The type is spelled out because both returns of the lambda must deduce
            // to the same one.
            return std::shared_ptr<const CloudMountFailureRecord>();
        }
    };
    return runBlockingWork(kRecordsPriority, std::move(work));
}

QCoro::Task<void> LiveVolumeRecordsPort::clearCloudFailure(Uuid mountID) {
    auto work = [mountID] { removeCloudMountFailure(mountID); };
    return runBlockingWork(kRecordsPriority, std::move(work));
}

void LiveVolumeRecordsPort::noteRecent(StorageURL url) { noteRecentContainer(recents_, url); }

std::vector<StorageURL> LiveVolumeRecordsPort::recentContainers() { return loadRecentContainers(recents_); }

void LiveVolumeRecordsPort::clearRecents() { clearRecentContainers(recents_); }

}  // namespace tessarine
