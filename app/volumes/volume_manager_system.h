#pragma once

#include <QCoro/QCoroTask>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/tool_output.h"
#include "app/volumes/volume_types.h"
#include "engine/interface/errors/ntfs_open_failure.h"
#include "engine/interface/sources/storage_source_access.h"
#include "engine/session/storage_session.h"
#include "guard/protocol/control_records.h"
#include "platform/process/run_process.h"
#include "registry/hand_over_records.h"

namespace tessarine {

// Everything through which the volume manager reaches the outside world: the
// constants of this build and one operation per member, in this order. The
// application builds it with the live operations, tests with a double. Every
// asynchronous operation is awaited on the main actor; an operation that may
// fail throws. Arguments are taken by value: the operations are coroutines.
// (`VolumeManager::System`; `register` is a keyword, so its member is
// `register_`.)
struct VolumeManagerSystem {
    using Duration = std::chrono::nanoseconds;
    using Capabilities = std::vector<TVCKeyFileCapability>;
    template <class T>
    using Task = QCoro::Task<T>;

    bool usesBlockDevice = false;
    std::function<Task<std::string>()> computerName;
    std::function<Task<StorageSession::ProbeResult>(std::string path)> probe;
    std::function<Task<StorageSourceAccess>(StorageURL url, bool readOnly)> sourceAccess;
    std::function<Task<void>(std::string path, std::string password, bool readOnly)> verifyPassword;
    std::function<Task<Uuid>(std::string path)> identifier;
    std::function<Task<std::optional<std::string>>(std::string path)> busiedName;
    std::function<Task<void>(std::string path, std::optional<std::string> mark)> setBusiedName;
    std::function<Task<void>(Uuid identifier, std::string name, std::string password)> register_;
    std::function<Task<void>(Uuid identifier)> removeRegistration;
    std::function<Task<void>(std::string token, std::string account)> storeToken;
    std::function<Task<void>(std::string account)> discardToken;
    std::function<Task<void>(CloudMountDescriptor descriptor)> registerCloud;
    std::function<Task<void>(Uuid mountID)> removeCloudRegistration;
    // The record, or none.
    std::function<Task<std::shared_ptr<const CloudMountFailureRecord>>(Uuid mountID)> cloudFailure;
    std::function<Task<void>(Uuid mountID)> clearCloudFailure;
    std::function<Task<std::shared_ptr<SecurityScopedURLAccess>>(StorageURL url, bool readOnly)> securityScopedAccess;
    std::function<Task<StorageURL>(StorageURL url, bool writable, std::vector<std::string> options)> mountPathResource;
    std::function<Task<StorageURL>(StorageURL url, std::vector<std::string> options)> mountGenericResource;
    std::function<Task<ProcessResult>(std::string executable, std::vector<std::string> arguments,
                                      std::optional<Duration> timeout)>
        run;
    std::function<Task<void>(Duration duration)> sleep;
    std::function<Task<std::vector<AttachedImage>>()> attachedImages;
    std::function<Task<bool>(std::string path)> isMountPoint;
    std::function<Task<void>(StorageURL mountPoint)> unmountAndEject;
    std::function<void(StorageURL url)> reveal;
    std::function<void(StorageURL url)> noteRecent;
    std::function<std::vector<StorageURL>()> recentContainers;
    std::function<void()> clearRecents;
    std::function<Task<std::vector<std::string>>()> extensionFailures;
    std::function<Task<void>(std::string path)> createDirectory;
    std::function<Task<bool>(std::string path)> fileExists;
    std::function<Task<bool>(std::string path)> removeEmptyDirectory;
    std::function<Task<std::optional<bool>>()> fileSystemExtensionEnabled;
    std::function<Task<void>()> prepareFileSystemExtension;
    std::optional<std::function<Task<std::vector<std::string>>()>> readOnlyTVCSourcePaths;
    std::optional<std::function<Task<std::vector<AttachedImage>>()>> existingTVCMounts;
    std::function<Task<TVCBusyDecision>(std::string name, std::string holder)> resolveBusyTVC;
    std::function<void()> noteExistingReadOnly;
    std::optional<std::function<Task<std::vector<uint8_t>>(StorageURL url, std::string password, Capabilities keyFiles,
                                                           Capabilities privateKeys)>>
        authenticateBusyTVC;
    std::optional<std::function<Task<void>(StorageURL url, StorageSourceAccess source, std::string expectedMark,
                                           std::string newMark, std::vector<uint8_t> headerDigest)>>
        claimBusyTVC;
    std::function<Task<std::string>(std::string path, std::string proposed)> normalizeBusyMark;
    std::optional<std::function<Task<bool>(std::string path, std::string mark,
                                           std::optional<StorageSourceAccess::Identity> identity)>>
        clearOwnedBusyMark;
    std::function<Task<std::optional<StorageGuardMountLease>>(std::string path)> guardReserve;
    std::function<Task<void>(StorageGuardMountLease lease, std::string mountPoint)> guardActivate;
    std::function<Task<void>(StorageGuardMountLease lease)> guardRelease;
    std::function<Task<bool>(std::string path)> isSMBSource;
    std::function<bool()> allowSMBWrites;
    std::function<Task<void>(std::string device, uint64_t registryEntryID, bool readOnly)> mountBlockResource;
    std::function<Task<std::optional<uint64_t>>(std::string mountPoint, std::optional<std::string> source)>
        mountedFilesystemDevice;
    std::function<Task<std::optional<int32_t>>(SectorProbeRegistration registration)> nativeWriteFailure;
    bool nativeLifecycleOwnerEnabled = true;
    std::optional<std::function<Task<void>(std::string stage, Uuid requestID)>> nativeCheckpoint;
    bool nativeTVCEnabled = true;
    std::optional<std::function<Task<std::vector<std::string>>(std::shared_ptr<const NativeTVCImage> image)>>
        nativeFilesystems;
    std::optional<std::function<Task<std::optional<NTFSOpenFailure>>(
        StorageURL url, StorageSourceAccess source, std::string password, Capabilities keyFiles,
        Capabilities privateKeys, std::optional<TVCKeyFileCapability> headerBackup)>>
        nativeNTFSInspection;
    std::function<Task<bool>(NativeTVCVolume volume)> nativeVolumePresent;
    // One mount-table snapshot for the presence checks of one poll: answers
    // a check over it. Optional; without it each check is nativeVolumePresent.
    std::optional<std::function<Task<std::function<bool(const NativeTVCVolume&)>>()>> nativeVolumePresence;
};

}  // namespace tessarine
