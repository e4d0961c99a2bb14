/*
 * Runs the exFAT diagnostics against the protection service and reads the service's status. Both
 * runs go through ExFATCopyDiagnostic::run with the stored mountRoot and differ in the client they
 * hand it: a plain creation client for a copy, and for a cleanup a diagnostic one that keeps
 * findings of its own.
 */
#include "app/shell/live_exfat_diagnostic_services.h"

#include <memory>
#include <utility>
#include <variant>

#include "app/protection/storage_guard_creation_client.h"

namespace tessarine {

LiveExFATDiagnosticServices::LiveExFATDiagnosticServices(std::string root) { mountRoot = std::move(root); }

StorageGuardStatus LiveExFATDiagnosticServices::readStatus() {
    auto result = fetchStorageGuardStatus(endpoint_);
    // The client answers with a status or a failure; the failure is thrown, so the caller gets a
    // status or an exception.
    if (auto* failure = std::get_if<StorageGuardClientFailure>(&result)) throw *failure;
    return std::get<StorageGuardStatus>(std::move(result));
}

ExFATCopyDiagnostic::Report LiveExFATDiagnosticServices::runCopy(const std::string& root,
                                                                 ExFATCopyDiagnostic::Mode mode,
                                                                 ExFATCopyDiagnostic::Format format) {
    return ExFATCopyDiagnostic::run(root, mountRoot, mode, format,
                                    std::make_shared<StorageGuardCreationClient>(endpoint_));
}

ExFATCleanupExecution LiveExFATDiagnosticServices::runCleanup(const std::string& root,
                                                              StorageGuardCleanupDiagnosticMode mode,
                                                              ExFATCopyDiagnostic::Format format) {
    auto ownership = std::make_shared<StorageGuardCreationClient::Diagnostic>(mode, endpoint_);
    ExFATCleanupExecution execution;
    execution.diagnostic =
        ExFATCopyDiagnostic::run(root, mountRoot, ExFATCopyDiagnostic::Mode::error, format, ownership);
    // ownership is the object the run worked with, so its findings are read only after run has
    // returned. The copy mode is fixed at error; `mode` goes to the client alone.
    execution.checks = ownership->checks();
    execution.phase = ownership->phase();
    execution.expectedLoss = ownership->expectedLoss();
    execution.failed = ownership->failed();
    return execution;
}

}  // namespace tessarine
