#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "app/volumes/smb_write_policy.h"
#include "app/volumes/volume_types.h"
#include "engine/interface/sources/storage_source_access.h"
#include "guard/protocol/control_records.h"

namespace tessarine {

// Where a local mount attempt stands, in the order the attempt meets its
// steps. The exit procedure reads it to decide how a failure is reported and
// what is given back; each step sets it before it starts.
enum class LocalMountStep {
    sourceCheck,         // TVC source check, SMB test, first inspection and claim, reservation
    guardReserve,        // the storage-protection reservation
    probe,               // the engine's probe
    nativeSourceClaim,   // the source claim before the native route
    nativeMarkRead,      // the mark read before the native route
    busyRecheck,         // re-inspection, claim and mark fitting on the way to a marked storage
    busyAuthentication,  // the password check before taking over another holder's mark
    busyTakeover,        // claiming another holder's mark after the user agreed
    nativeOpen,          // the route choice and the native session open
    passwordCheck,       // the file route's password check
    markPrecheck,        // re-inspection, claims and mark read before the file route's marking
    marking,             // markSourceInUse
    identifier,          // the storage identifier
    route,               // reader file source, then the attach or FSKit route
    activation,          // storage protection's activation of the recorded volume
};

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
    std::stop_token stop;  // the caller's cancellation
};

// One local mount in flight: what admission, probe and the in-use mark decide,
// carried into the route, the completion and the exit procedure.
struct LocalMountAttempt {
    LocalMountRequest request;

    // The attempt's unit of the storage-operation count: taken at admission,
    // given back when the last copy goes (the attempt ends) or when an exit
    // resets it, so exactly once whatever way the attempt leaves.
    std::shared_ptr<StorageOperationScope> storageOperation;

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

    // Exit bookkeeping.
    LocalMountStep step = LocalMountStep::sourceCheck;
    bool reserved = false;  // beginMounting took containerPath for this attempt
    bool finished = false;  // the completion or the exit procedure has run
};

}  // namespace tessarine
