#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/errors/error.h"
#include "base/errors/platform_error.h"
#include "base/values/uuid.h"
#include "engine/interface/c/tvm_tvc.h"
#include "engine/interface/errors/interface_result_failure.h"

namespace tessarine {

// The failure of a sector-level operation: one result of the engine's C
// interface, with the error that caused it and the open's identifier.
class TVCSectorFailure final : public ErrorOf<TVCSectorFailure>, public InterfaceResultFailure {
public:
    explicit TVCSectorFailure(TVMTVCResult result, std::shared_ptr<const Error> underlying = nullptr,
                              std::optional<Uuid> diagnosticID = std::nullopt)
        : domain(result.domain), code(result.code), underlying(std::move(underlying)), diagnosticID(diagnosticID) {}

    int32_t domain;
    int32_t code;
    std::shared_ptr<const Error> underlying;
    std::optional<Uuid> diagnosticID;

    TVMTVCResult result() const noexcept { return {domain, code}; }
    TVMTVCResult interfaceResult() const noexcept override { return result(); }
    std::optional<Uuid> openDiagnosticID() const override { return diagnosticID; }
    bool isInvalidPassword() const noexcept;
    bool isNTFSWriteStateFailure() const noexcept { return domain == 6 && (code == 1 || code == 2); }
    bool isExpectedMainVolume() const noexcept { return domain == 4 && code == 3; }
    bool isCapabilityFailure() const noexcept { return domain == 3; }

    std::string description() const override;
    std::string errorDescription() const { return description(); }
    std::string errorDomain() const override { return "TessarineFS.TVCSectorFailure"; }
    int errorCode() const override { return 1; }

    // A POSIX error for file-system replies: the code of domain 1, else EACCES
    // for a wrong password and EIO for the rest; the underlying error (or the
    // failure itself) travels with it.
    PlatformError fileSystemError() const;
};

}  // namespace tessarine
