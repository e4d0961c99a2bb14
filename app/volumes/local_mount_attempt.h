#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/volumes/volume_types.h"
#include "engine/interface/sources/storage_source_access.h"
#include "guard/protocol/control_records.h"

namespace tessarine {

// What the caller of a local mount asks for, in the order of its arguments.
struct LocalMountRequest {
    StorageURL url = StorageURL::fileURL("");
    std::string path;  // the file's path as the caller has it
    std::string password;
    bool readOnly = false;
    std::optional<StorageSourceAccess> expectedSource;
    std::optional<bool> reveal;                                       // none: the "RevealAfterMount" setting decides
    std::function<void(bool)> nativeCancellationAvailabilityChanged;  // native route only
    std::vector<TVCKeyFileCapability> keyFiles;
    std::vector<TVCKeyFileCapability> privateKeys;
    std::optional<TVCKeyFileCapability> headerBackup;
};

// One local mount in flight: what admission, probe and the in-use mark decide,
// carried into the route, the completion and the exit procedure.
struct LocalMountAttempt {
    LocalMountRequest request;

    // Admission.
    bool effectiveReadOnly = true;
    std::string containerPath;  // the key in mounting, localSourceClaims and every lookup
    std::string displayName;
    bool smbSource = false;
    std::optional<StorageSourceAccess> source;
    std::optional<StorageGuardMountLease> lease;  // the reservation, until it moves into storageGuardLeases

    // Probe.
    uint32_t probeResult = 0;  // 0xFFFF encrypted header, 0x10000 archive
    bool archive = false;

    // In-use mark.
    std::optional<std::string> previousMark;
    std::optional<std::string> ownedMark;
    std::optional<std::string> writtenMark;
    bool markedByThisAttempt = false;
    bool routeReadOnly = true;
    std::vector<uint8_t> authenticatedHeader;
};

}  // namespace tessarine
