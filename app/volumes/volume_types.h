#pragma once

// The records the volume manager keeps and exchanges. Some belong to layers
// that are not built yet (cloud mounts, native sessions, notifications); they
// are defined here with the fields the manager reads, and move to their own
// layers when those are built.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/values/uuid.h"
#include "cloudcore/cloud_types.h"
#include "cloudcore/records/cloud_mount_records.h"
#include "engine/creation/tvc_storage_creation_options.h"
#include "engine/interface/policy/storage_url.h"
#include "sector/native/native_tvc_records.h"
#include "sector/tvc_key_file_capability.h"
#include "sector/tvc_sector_geometry.h"

namespace tessarine {

// The source file as resolved for this mount. Holds nothing else.
struct SecurityScopedURLAccess {
    StorageURL url;
};

// The user's answer about a container whose in-use mark names another holder.
enum class TVCBusyDecision { cancel, readOnly, readWrite };

// What tells one mounted volume from another. The id of a local storage is
// its storage identifier, a hash of the file's head that every copy of the
// file shares, so the canonical path of the file joins it.
struct MountedVolumeKey {
    Uuid id;
    std::string containerPath;
    friend bool operator==(const MountedVolumeKey&, const MountedVolumeKey&) = default;
    friend bool operator<(const MountedVolumeKey& a, const MountedVolumeKey& b) {
        if (a.id != b.id) return a.id.bytes() < b.id.bytes();
        return a.containerPath < b.containerPath;
    }
};

// The record of one mounted storage.
struct MountedVolume {
    Uuid id;
    std::string name;
    std::string containerPath;
    std::string mountPoint;
    std::optional<std::string> attachedDisk;
    bool readOnly = false;
    std::optional<std::string> inUseMark;
    std::optional<std::string> backingImagePath;
    std::optional<CloudObjectLocator> cloudLocator;
    std::optional<std::string> cloudItemIdentifier;
    std::optional<Uuid> nativeSessionID;
    std::optional<Uuid> nativePasswordIdentifier;
    std::vector<NativeTVCVolume> nativeVolumes;
    std::optional<TVCSectorGeometry> nativeGeometry;
    MountedVolumeKey key() const { return {id, containerPath}; }
    friend bool operator==(const MountedVolume&, const MountedVolume&) = default;
};

// One volume that could not be ejected, and why.
struct VolumeEjectFailure {
    MountedVolume volume;
    std::string reason;
    friend bool operator==(const VolumeEjectFailure&, const VolumeEjectFailure&) = default;
};

// What started an automatic ejection.
enum class AutomaticEjectionReason { screenLocked, sleep, sessionSwitch, inactivity };

// An event the user is told about by a notification. Only the fields of its
// kind are used.
struct ImportantNotificationEvent {
    enum class Kind {
        automaticEjectionFailed,
        restorationFailed,
        previousSystemTerminationIssue,
        longOperationFinished,
        storageWriteFailed
    };
    Kind kind = Kind::restorationFailed;
    AutomaticEjectionReason reason = AutomaticEjectionReason::screenLocked;  // automaticEjectionFailed
    int64_t count = 0;  // automaticEjectionFailed, restorationFailed; failedEjectionCount of a termination issue
    bool cleanupDidNotFinish = false;  // previousSystemTerminationIssue
    std::string title;                 // longOperationFinished
    std::string body;                  // longOperationFinished
    std::string storageName;           // storageWriteFailed
    Uuid requestID;                    // storageWriteFailed
    friend bool operator==(const ImportantNotificationEvent&, const ImportantNotificationEvent&) = default;
};

// The message of an important event. Messages of one identifier replace one another.
struct ImportantNotificationMessage {
    std::string identifier;
    std::string title;
    std::string body;
    bool onlyWhenApplicationInactive = false;
    friend bool operator==(const ImportantNotificationMessage&, const ImportantNotificationMessage&) = default;
};

// The advanced settings of a new container.
struct TVCAdvancedCreationRequest {
    TVCStorageCreationOptions options;
    std::vector<TVCKeyFileCapability> keyFiles;
    std::vector<TVCKeyFileCapability> publicCertificates;
};

}  // namespace tessarine
