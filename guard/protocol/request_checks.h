#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/values/uuid.h"
#include "guard/protocol/control_records.h"
#include "guard/protocol/diagnostic_records.h"
#include "guard/protocol/operation_records.h"
#include "guard/protocol/status_records.h"

namespace tessarine {

// A denied file fit to be shown: a well-formed absolute path with a storage
// extension (tva, tvc in any case), a non-zero inode and birth nanoseconds
// below one second.
bool isWellFormedStorageRequest(const StorageGuardDeniedSource& source);

// The control server's facts, from which every reported status is derived.
struct StorageGuardControlState {
    Uuid instance;
    uint64_t revision = 0;
    std::optional<bool> desiredEnabled;
    std::optional<bool> appliedEnabled;
    bool backendConnected = false;
    bool subscriptionsVerified = false;
    bool needsPrivileges = false;
    bool productionPolicyInstalled = false;
    bool directoryIndexReady = false;
    bool managedFileOperationsSupported = false;
    bool serviceMakesOperationCalls = false;
    bool exfatCreationOwnershipSupported = false;
    bool exfatCleanupDiagnosticsSupported = false;

    StorageGuardStatus status() const;
};

// The one outstanding challenge of a connection.
struct StorageGuardChallengeGate {
    static constexpr uint64_t kLifetimeNanoseconds = 60'000'000'000ull;
    struct Pending {
        Uuid nonce;
        uint64_t expires = 0;
    };
    std::optional<Pending> pending;

    // Replaces any earlier challenge.
    Uuid issue(uint64_t now);
    // Every attempt uses the challenge up, right or wrong.
    bool consume(const Uuid& nonce, uint64_t now);
};

// Kernel reports of storage files the application created, awaiting a claim.
struct StorageGuardCreationReceipts {
    static constexpr size_t kCapacity = 128;
    static constexpr uint64_t kLifetimeNanoseconds = 10'000'000'000ull;
    struct Receipt {
        std::vector<uint8_t> peer;
        std::string path;
        StorageGuardNodeID node;
        uint64_t created = 0;
        bool consumed = false;
    };
    std::vector<Receipt> entries;

    // Drops receipts older than their lifetime or recorded after `now`.
    void prune(uint64_t now);
    void record(std::span<const uint8_t> peer, const std::string& path, const StorageGuardNodeID& node, uint64_t now);
};

// One diagnostic creation-cleanup exchange per connection.
struct StorageGuardCleanupReplyGate {
    std::optional<Uuid> claim;
    std::optional<Uuid> receipt;
    bool discarded = false;

    // True when the first reply is to be withheld.
    bool arm(const Uuid& claimID, bool discardFirstReply);
    StorageGuardCleanupDiagnosticReceipt receiptFor(const Uuid& instance, const Uuid& claimID) const;
};

// One withheld diagnostic status reply per connection.
struct StorageGuardDiagnosticReplyGate {
    std::optional<Uuid> receipt;
    bool arm(bool discardFirstReply);
};

}  // namespace tessarine
