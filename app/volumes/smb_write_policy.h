#pragma once

#include <string>

#include "base/errors/error.h"

namespace tessarine {

class SMBAccessPolicyError final : public ErrorOf<SMBAccessPolicyError> {
public:
    enum class Kind { writesDisabled, ejectWritableStorages, operationInProgress };

    explicit SMBAccessPolicyError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    std::string errorDomain() const override { return "TessarineMount.SMBAccessPolicyError"; }
    int errorCode() const override { return static_cast<int>(kind_); }
    std::string description() const override;

    friend bool operator==(const SMBAccessPolicyError& a, const SMBAccessPolicyError& b) { return a.kind_ == b.kind_; }

private:
    Kind kind_;
};

// The process-wide state of the SMB write policy: how many storage
// operations (mounts, creations) are running, and whether the policy is
// being changed. Main actor only.
struct SMBWritePolicyState {
    static int storageOperationCount;
    static bool policyChanging;
};

// One running storage operation: refuses while the policy changes, counts
// itself for its lifetime.
class StorageOperationScope {
public:
    // Throws operationInProgress while the policy changes.
    StorageOperationScope();
    ~StorageOperationScope() { --SMBWritePolicyState::storageOperationCount; }
    StorageOperationScope(const StorageOperationScope&) = delete;
    StorageOperationScope& operator=(const StorageOperationScope&) = delete;
};

}  // namespace tessarine
