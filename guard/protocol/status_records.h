#pragma once

#include <cstdint>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "base/values/uuid.h"

namespace tessarine {

enum class StorageGuardReadiness {
    preferencesUnavailable,
    policyNotApplied,
    disabled,
    needsPrivileges,
    backendUnavailable,
    limitedPrototype,
    preparingIndex,
    working,
};

// The service's description of itself.
struct StorageGuardStatus {
    Uuid instance;
    uint64_t revision = 0;
    std::optional<bool> desiredEnabled;
    std::optional<bool> appliedEnabled;
    bool backendConnected = false;
    bool subscriptionsVerified = false;
    bool productionPolicyInstalled = false;
    bool directoryIndexReady = false;
    StorageGuardReadiness readiness = StorageGuardReadiness::preferencesUnavailable;
    bool openStorageProtectionAlwaysOn = false;
    bool diagnosticReplyLossSupported = false;
    bool managedFileOperationsSupported = false;
    // A permit's one call is made by the service ("performFileOperation:"):
    // the flag on a closed storage refuses it to the client itself.
    bool serviceMakesOperationCalls = false;
    bool exfatCreationOwnershipSupported = false;
    bool exfatCleanupDiagnosticsSupported = false;
    bool readerOpenProtectionSupported = false;

    // The precondition of the inspect, prepare, claim and cleanup requests.
    bool openStorageProtectionReady() const noexcept;

    friend bool operator==(const StorageGuardStatus&, const StorageGuardStatus&) = default;
};

// A file or directory. Equal and hashed by device and inode only; the birth
// time travels along.
struct StorageGuardNodeID {
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t birthSeconds = 0;
    int64_t birthNanoseconds = 0;

    friend bool operator==(const StorageGuardNodeID& a, const StorageGuardNodeID& b) noexcept {
        return a.device == b.device && a.inode == b.inode;
    }
    // All four fields, where a record needs the birth time to match as well.
    bool sameInEveryField(const StorageGuardNodeID& other) const noexcept {
        return *this == other && birthSeconds == other.birthSeconds && birthNanoseconds == other.birthNanoseconds;
    }
};

const char* rawValue(StorageGuardReadiness readiness) noexcept;

nlohmann::ordered_json encodeJSON(const StorageGuardStatus& status);
void decodeJSON(const nlohmann::json& object, StorageGuardStatus& status);
nlohmann::ordered_json encodeJSON(const StorageGuardNodeID& node);
void decodeJSON(const nlohmann::json& object, StorageGuardNodeID& node);

}  // namespace tessarine

template <>
struct std::hash<tessarine::StorageGuardNodeID> {
    size_t operator()(const tessarine::StorageGuardNodeID& node) const noexcept {
        const size_t device = std::hash<uint64_t>()(node.device);
        return device ^ (std::hash<uint64_t>()(node.inode) + 0x9E3779B97F4A7C15ull + (device << 6) + (device >> 2));
    }
};
