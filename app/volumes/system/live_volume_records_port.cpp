#include "app/records/hand_over_writers.h"
#include "app/runtime/blocking_work.h"
#include "app/runtime/secret_string.h"
#include "app/volumes/system/cloud_mount_keychain.h"
#include "app/volumes/system/live_ports.h"
#include "registry/container_credentials.h"

namespace tessarine {
namespace {

constexpr auto kRecordsPriority = WorkPriority::userInitiated;

}  // namespace

VolumeRecordsPort liveVolumeRecordsPort(std::filesystem::path recents) {
    VolumeRecordsPort port;
    port.register_ = [](Uuid identifier, std::string name, std::string password) {
        auto work = [identifier, name, password = SecretString(std::move(password))] {
            registerContainer(identifier, name, password.text());
        };
        return runBlockingWork(kRecordsPriority, std::move(work));
    };
    port.removeRegistration = [](Uuid identifier) {
        auto work = [identifier] {
            try {
                removeContainerRegistration(identifier);
            } catch (...) {
            }
        };
        return runBlockingWork(kRecordsPriority, std::move(work));
    };
    port.storeToken = [](std::string token, std::string account) {
        // The token is the password itself: it moves into a wiped holder, never a copy.
        auto work = [token = SecretString(std::move(token)), account] { storeMountToken(token.text(), account); };
        return runBlockingWork(kRecordsPriority, std::move(work));
    };
    port.discardToken = [](std::string account) {
        auto work = [account] { removeMountToken(account); };
        return runBlockingWork(kRecordsPriority, std::move(work));
    };
    port.registerCloud = [](CloudMountDescriptor descriptor) {
        auto work = [descriptor] { storeCloudMountDescriptor(descriptor); };
        return runBlockingWork(kRecordsPriority, std::move(work));
    };
    port.removeCloudRegistration = [](Uuid mountID) {
        auto work = [mountID] { removeCloudMountDescriptor(mountID); };
        return runBlockingWork(kRecordsPriority, std::move(work));
    };
    port.cloudFailure = [](Uuid mountID) {
        auto work = [mountID] {
            try {
                return loadCloudMountFailure(mountID);
            } catch (...) {
                return std::shared_ptr<const CloudMountFailureRecord>();
            }
        };
        return runBlockingWork(kRecordsPriority, std::move(work));
    };
    port.clearCloudFailure = [](Uuid mountID) {
        auto work = [mountID] { removeCloudMountFailure(mountID); };
        return runBlockingWork(kRecordsPriority, std::move(work));
    };
    port.noteRecent = [recents](StorageURL url) { noteRecentContainer(recents, url); };
    port.recentContainers = [recents] { return loadRecentContainers(recents); };
    port.clearRecents = [recents] { clearRecentContainers(recents); };
    return port;
}

}  // namespace tessarine
