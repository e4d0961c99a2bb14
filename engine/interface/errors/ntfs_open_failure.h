#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/errors/error.h"
#include "base/errors/platform_error.h"
#include "base/values/uuid.h"
#include "engine/interface/c/tvm_tvc.h"

namespace tessarine {

// What the NTFS driver recorded while a container's volume failed to mount,
// classified and explained.
class NTFSOpenFailure final : public ErrorOf<NTFSOpenFailure> {
public:
    enum class Reason { mftIntegrity, readFailure, unfinishedV2, unsupportedV2, journalNotValidated };
    static std::string_view rawValue(Reason reason) noexcept;
    static std::optional<Reason> reasonFromRawValue(std::string_view text) noexcept;

    // Nothing when no failure was recorded, when the engine answered success or
    // a wrong password, or when the record names no reason.
    static std::optional<NTFSOpenFailure> from(const TVMNTFSOpenDiagnostic& record, std::optional<int32_t> sdkReturn,
                                               std::optional<Uuid> diagnosticID);

    Reason reason;
    std::optional<int32_t> sdkReturn;
    std::optional<int32_t> ntfsErrno;
    uint32_t detail = 0;
    uint32_t observedKinds = 0;
    std::optional<uint64_t> mftRecord;
    std::optional<uint32_t> journalMajor;
    std::optional<uint32_t> journalMinor;
    std::optional<Uuid> diagnosticID;

    // The version 2.0 journal stands in the way of writing.
    bool isNTFSWriteStateFailure() const noexcept {
        return reason == Reason::unfinishedV2 || reason == Reason::unsupportedV2;
    }

    std::string description() const override;
    std::string errorDescription() const { return description(); }
    std::string errorDomain() const override { return "TessarineEngine.NTFSOpenFailure"; }
    int errorCode() const override { return 1; }

    // A new error with `error`'s domain and code whose text adds this failure.
    PlatformError annotating(const Error& error) const;
    // EIO in the POSIX domain, carrying this failure's text and itself.
    PlatformError fileSystemError() const;

private:
    explicit NTFSOpenFailure(Reason r) : reason(r) {}
};

}  // namespace tessarine
