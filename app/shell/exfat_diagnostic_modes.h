#pragma once

// The bodies of "--diagnose-exfat-copy" and "--diagnose-exfat-cleanup": the
// engine's interrupted exFAT copy with the normal creation owner (copy) or
// with the owner that probes the service's clean-up protocol (cleanup),
// between two status reads that must show the same ready service. Each ends
// in one JSON line with sorted keys.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "app/shell/command_line.h"
#include "engine/creation/exfat_copy_diagnostic.h"
#include "guard/protocol/diagnostic_records.h"
#include "guard/protocol/status_records.h"

namespace tessarine {

// What one clean-up run gives the verdict: the engine's report and what the
// probing owner recorded.
struct ExFATCleanupExecution {
    ExFATCopyDiagnostic::Report diagnostic;
    std::vector<std::string> checks;
    std::string phase;
    bool expectedLoss = false;
    bool failed = false;
};

// The service and the engine as the bodies reach them; all blocking. The
// mount root is a plain member that whoever makes the services sets.
class ExFATDiagnosticServices {
public:
    virtual ~ExFATDiagnosticServices() = default;

    // Throws when the service cannot be reached.
    virtual StorageGuardStatus readStatus() = 0;
    // The engine diagnostic with a fresh normal creation owner.
    virtual ExFATCopyDiagnostic::Report runCopy(const std::string& root, ExFATCopyDiagnostic::Mode mode,
                                                ExFATCopyDiagnostic::Format format) = 0;
    // The engine diagnostic in mode `error` with a probing owner for `mode`.
    virtual ExFATCleanupExecution runCleanup(const std::string& root, StorageGuardCleanupDiagnosticMode mode,
                                             ExFATCopyDiagnostic::Format format) = 0;

    // Where volumes are mounted: the roots are checked against it.
    std::string mountRoot;
};

struct ExFATCopyDiagnosticOutput {
    bool passed = false;
    std::optional<std::string> error;
    std::optional<ExFATCopyDiagnostic::Report> diagnostic;
    std::optional<StorageGuardStatus> guardBefore;
    std::optional<StorageGuardStatus> guardAfter;
};

struct ExFATCleanupDiagnosticOutput {
    bool passed = false;
    std::optional<std::string> error;
    std::optional<StorageGuardCleanupDiagnosticMode> mode;
    bool expectedRetention = false;
    std::optional<std::string> phase;
    std::vector<std::string> checks;
    std::optional<ExFATCopyDiagnostic::Report> diagnostic;
    std::optional<StorageGuardStatus> guardBefore;
    std::optional<StorageGuardStatus> guardAfter;
};

// The status on which a diagnostic may run: protection always on, wanted and
// applied, working (or disabled), connected, verified, policy and index
// ready, and creation copies owned.
bool exfatDiagnosticGuardReady(const StorageGuardStatus& status);

// The check words a passing clean-up probe records, in order.
const std::vector<std::string>& expectedCleanupChecks(StorageGuardCleanupDiagnosticMode mode);

// The bodies; never on the main thread ("background_required" there).
ExFATCopyDiagnosticOutput runExFATCopyDiagnostic(const ExFATDiagnosticRequest& request,
                                                 ExFATDiagnosticServices& services);
ExFATCleanupDiagnosticOutput runExFATCleanupDiagnostic(const ExFATDiagnosticRequest& request,
                                                       ExFATDiagnosticServices& services);

// Keys sorted at every level, absent optionals left out.
nlohmann::json encodeJSON(const ExFATCopyDiagnosticOutput& output);
nlohmann::json encodeJSON(const ExFATCleanupDiagnosticOutput& output);

// A diagnostic report's line (invalid UTF-8 repaired), or
// {"passed":false,"error":"encoding_failed"} when it cannot be encoded.
std::string diagnosticReportLine(const std::function<nlohmann::json()>& encode);

}  // namespace tessarine
