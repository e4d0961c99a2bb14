/*
 * Declares the services that bind one endpoint and one mount root to the status read and to the
 * copy and cleanup runs.
 */
#pragma once

#include <string>

#include "app/protection/storage_guard_client.h"
#include "app/shell/exfat_diagnostic_modes.h"

namespace tessarine {

// The service at the environment's endpoint and the engine, for volumes
// mounted under `mountRoot`.
class LiveExFATDiagnosticServices final : public ExFATDiagnosticServices {
public:
    explicit LiveExFATDiagnosticServices(std::string root);

    StorageGuardStatus readStatus() override;
    ExFATCopyDiagnostic::Report runCopy(const std::string& root, ExFATCopyDiagnostic::Mode mode,
                                        ExFATCopyDiagnostic::Format format) override;
    ExFATCleanupExecution runCleanup(const std::string& root, StorageGuardCleanupDiagnosticMode mode,
                                     ExFATCopyDiagnostic::Format format) override;

private:
    // Read from the environment once, at construction: the status read and both kinds of run then
    // address the same service.
    StorageGuardClientEndpoint endpoint_ = StorageGuardClientEndpoint::fromEnvironment();
};

}  // namespace tessarine
