/*
 * Defines two error types that carry a storage refusal as a single kind. The kind alone decides
 * the numeric code and equality, and the domain string tells apart codes that overlap between the
 * two types.
 */
#pragma once

#include <string>

#include "base/errors/error.h"

namespace tessarine {

// The edition's refusals.
class StorageBuildPolicyError final : public ErrorOf<StorageBuildPolicyError> {
public:
    // The order is part of the error code: errorCode() casts the kind, so these are 0, 1 and 2.
    // Inserting a kind before another would renumber those after it.
    enum class Kind { readOnlyEdition, networkStorageUnavailable, unverifiedStream };

    explicit StorageBuildPolicyError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    std::string errorDomain() const override { return "TessarineEngine.StorageBuildPolicyError"; }
    int errorCode() const override { return static_cast<int>(kind_); }
    std::string description() const override;

    friend bool operator==(const StorageBuildPolicyError& a, const StorageBuildPolicyError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

// Storage creation refuses to publish a new storage file.
class StorageCreationPublicationError final : public ErrorOf<StorageCreationPublicationError> {
public:
    // Codes 0 and 1, again by position, and they also appear in this error's description.
    enum class Kind { smbCreationDisabled, exfatCreationRequiresGuard };

    explicit StorageCreationPublicationError(Kind kind) : kind_(kind) {}
    Kind kind() const noexcept { return kind_; }

    std::string errorDomain() const override { return "TessarineEngine.StorageCreationPublicationError"; }
    int errorCode() const override { return static_cast<int>(kind_); }
    // No text of its own: the platform's generic one.
    std::string description() const override;

    friend bool operator==(const StorageCreationPublicationError& a, const StorageCreationPublicationError& b) {
        return a.kind_ == b.kind_;
    }

private:
    Kind kind_;
};

}  // namespace tessarine
