/*
 * Carries failures of mounting, ejecting and cloud disconnection as values that can be thrown,
 * inspected and shown to a person. MountError covers many cases with one tag and a flat set of
 * payload fields: a static factory names the case, and the accessors hand the payload back. The
 * two smaller errors have one case each. In all three, domain and code identify the failure to
 * programs, while the description is the text for people.
 */
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "app/runtime/localized_error.h"
#include "app/volumes/volume_types.h"
#include "base/errors/error.h"

namespace tessarine {

// A failure of the volume manager as a person reads it: a description and,
// where the person can do something, a recovery suggestion. Not final, so
// that a reason put into words can carry the failure it came from nested.
class MountError : public ErrorOf<MountError, LocalizedError> {
public:
    // The position in this list is the error code, since errorCode() casts the tag: notAContainer
    // is 0, inUse is 6 and hiddenProtectionNeedsSynchronousWrites is 21. A new case goes at the
    // end; inserted earlier, it would shift the code of each case after it.
    enum class Kind {
        notAContainer,
        archiveNeedsFileRoute,
        unreadable,
        invalidPassword,
        cannotOpen,
        ntfsWriteUnavailable,
        inUse,
        alreadyMounted,
        mountInProgress,
        mountLimitReached,
        cloudAccountChanging,
        lockFailed,
        keychain,
        mountFailed,
        ejectFailed,
        extensionDisabled,
        mountPermissionDenied,
        subsystemUnresponsive,
        cloudMountTimedOut,
        cloudMountFailed,
        applicationTerminating,
        hiddenProtectionNeedsSynchronousWrites,
    };

    // The factories can share their names with the enumerators because Kind is a scoped enum.
    static MountError notAContainer(std::string name, int32_t code);
    static MountError archiveNeedsFileRoute(std::string name);
    static MountError unreadable(std::string name, std::string reason);
    static MountError invalidPassword(std::string name);
    static MountError cannotOpen(std::string name, std::string reason);
    static MountError ntfsWriteUnavailable(std::string name, std::string reason);
    static MountError inUse(std::string name, std::string holder);
    static MountError alreadyMounted(MountedVolume volume);
    static MountError mountInProgress(std::string name);
    static MountError mountLimitReached(int64_t limit);
    static MountError cloudAccountChanging(CloudProviderKind provider);
    static MountError lockFailed(std::string name, std::string reason);
    static MountError keychain(std::string reason);
    static MountError mountFailed(std::string name, std::string reason);
    static MountError ejectFailed(std::string name, std::string reason);
    static MountError extensionDisabled(std::string name);
    static MountError mountPermissionDenied(std::string name, std::string reason);
    static MountError subsystemUnresponsive(std::string name);
    static MountError cloudMountTimedOut(std::string name, int64_t seconds);
    static MountError cloudMountFailed(std::string name, std::string reason);
    static MountError applicationTerminating();
    static MountError hiddenProtectionNeedsSynchronousWrites();

    Kind kind() const noexcept { return kind_; }
    // The payloads; each is set only for the cases that carry it.
    const std::string& name() const noexcept { return name_; }
    const std::string& reason() const noexcept { return reason_; }
    int32_t code() const noexcept { return code_; }
    const std::string& holder() const noexcept { return holder_; }
    // A reference into the error itself: copy the volume if it has to outlive the handler that
    // caught the error.
    const std::optional<MountedVolume>& volume() const noexcept { return volume_; }
    int64_t count() const noexcept { return count_; }  // the limit or the seconds
    std::optional<CloudProviderKind> provider() const noexcept { return provider_; }

    std::string errorDomain() const override { return "TessarineMount.MountError"; }
    int errorCode() const override { return static_cast<int>(kind_); }
    std::string description() const override;
    std::optional<std::string> recoverySuggestion() const override;
    // The English key the description is looked up with.
    std::string localizationKey() const;

    // Equality covers the tag and every payload field, so two invalidPassword errors for different
    // names differ. A new payload field has to join this comparison. A failure nested by a derived
    // class is not compared.
    friend bool operator==(const MountError& a, const MountError& b) {
        return a.kind_ == b.kind_ && a.name_ == b.name_ && a.reason_ == b.reason_ && a.code_ == b.code_ &&
               a.holder_ == b.holder_ && a.volume_ == b.volume_ && a.count_ == b.count_ && a.provider_ == b.provider_;
    }

private:
    // Sets the tag alone and leaves the payload at its defaults. A derived class can still be
    // built, by copying a finished MountError into its base, because the implicit copy constructor
    // is public.
    explicit MountError(Kind kind) : kind_(kind) {}

    Kind kind_;
    std::string name_;
    std::string reason_;
    // Zero also stands for a case that carries no code, and count_ works alike, so look at kind()
    // before relying on either number.
    int32_t code_ = 0;
    std::string holder_;
    std::optional<MountedVolume> volume_;
    int64_t count_ = 0;
    std::optional<CloudProviderKind> provider_;
};

// There is not room for a new storage.
class StorageCreationError final : public ErrorOf<StorageCreationError, LocalizedError> {
public:
    // With a single case no tag is stored: kind() answers a constant and errorCode() its value, 0.
    // A second case would need a field and a part in the equality.
    enum class Kind { insufficientSpace };

    // Both numbers have the same type, so swapped arguments compile: insufficientSpace(500, 200)
    // means 500 required and 200 available. The two are not compared here; that the space falls
    // short is the caller's finding.
    static StorageCreationError insufficientSpace(uint64_t required, uint64_t available) {
        return StorageCreationError(required, available);
    }

    Kind kind() const noexcept { return Kind::insufficientSpace; }
    uint64_t required() const noexcept { return required_; }
    uint64_t available() const noexcept { return available_; }

    std::string errorDomain() const override { return "TessarineMount.StorageCreationError"; }
    int errorCode() const override { return 0; }
    std::string description() const override;
    std::optional<std::string> recoverySuggestion() const override { return std::nullopt; }

    friend bool operator==(const StorageCreationError& a, const StorageCreationError& b) {
        return a.required_ == b.required_ && a.available_ == b.available_;
    }

private:
    StorageCreationError(uint64_t required, uint64_t available) : required_(required), available_(available) {}

    uint64_t required_;
    uint64_t available_;
};

// A cloud provider cannot be disconnected while storages opened from its
// drive stay mounted.
class DependentCloudVolumesBusyError final : public ErrorOf<DependentCloudVolumesBusyError, LocalizedError> {
public:
    DependentCloudVolumesBusyError(CloudProviderKind provider, std::vector<VolumeEjectFailure> failures)
        : provider_(provider), failures_(std::move(failures)) {}

    CloudProviderKind provider() const noexcept { return provider_; }
    const std::vector<VolumeEjectFailure>& failures() const noexcept { return failures_; }

    std::string errorDomain() const override { return "TessarineMount.DependentCloudVolumesBusyError"; }
    // The same code as StorageCreationError's; the domain tells the two apart.
    int errorCode() const override { return 0; }
    std::string description() const override;
    std::optional<std::string> recoverySuggestion() const override { return std::nullopt; }

private:
    CloudProviderKind provider_;
    std::vector<VolumeEjectFailure> failures_;
};

}  // namespace tessarine
