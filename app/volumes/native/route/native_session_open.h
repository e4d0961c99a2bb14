#pragma once

// The native route of a local mount: a container whose inner file system the
// storage volume cannot serve (or one opened with a key-block backup) is
// opened as a native session, its decrypted image attached and the inner
// volumes mounted by the system. A read-write request first opens an
// inspection session that only lists the image's file systems: NTFS stays
// with the file route. A failed open is rolled back (native_open_rollback.h).

#include <QCoro/QCoroTask>

#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/volumes/local_mount_attempt.h"
#include "app/volumes/native/route/native_session_hooks.h"
#include "app/volumes/volume_types.h"

namespace tessarine {

class VolumeManager;

// What the local mount hands the native route.
struct NativeOpenRequest {
    StorageURL url = StorageURL::fileURL("");
    std::string path;  // the container path: key of mounting, claims and base names
    std::string name;  // display name
    std::string password;
    bool readOnly = true;
    std::optional<StorageSourceAccess> source;
    std::optional<StorageGuardMountLease> lease;
    // The mark this computer wrote after the user took the storage over.
    std::optional<std::string> ownedBusyMark;
    // Told true when the open starts and false, once, when it ends.
    std::function<void(bool)> cancellationAvailabilityChanged;
    std::vector<TVCKeyFileCapability> keyFiles;
    std::vector<TVCKeyFileCapability> privateKeys;
    std::optional<TVCKeyFileCapability> headerBackup;
    std::stop_token stop;  // the caller's cancellation
};

// Opens the container natively and records the mounted volume (its session
// and lease kept by the manager under the volume's id). None: the native
// route declines the storage and the file route takes it unchanged. Throws
// EROFS, before anything happens, for a key-block backup with a read-write
// request; otherwise the rolled-back open's error. The password is wiped.
QCoro::Task<std::optional<MountedVolume>> openNativeSession(VolumeManager& manager, NativeOpenRequest request,
                                                            std::shared_ptr<NativeSessionOperations> operations);

// The same for a local mount attempt after its in-use mark was settled.
QCoro::Task<std::optional<MountedVolume>> openNativeSession(VolumeManager& manager, LocalMountAttempt& attempt,
                                                            std::shared_ptr<NativeSessionOperations> operations);

// The first of base, "base (2)", "base (3)", ... that no entry of `taken` holds.
std::string uniqueNativeMountBaseName(const std::string& base, const std::map<std::string, std::string>& taken);

}  // namespace tessarine
