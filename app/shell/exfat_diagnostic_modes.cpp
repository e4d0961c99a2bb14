#include "app/shell/exfat_diagnostic_modes.h"

#include <optional>
#include <variant>

#include "app/protection/storage_guard_creation_diagnostic.h"
#include "platform/thread/main_thread.h"

namespace tessarine {
namespace {

using Report = ExFATCopyDiagnostic::Report;
using CleanupMode = StorageGuardCleanupDiagnosticMode;

constexpr int kSchema = 1;

nlohmann::json statusJSON(const StorageGuardStatus& status) { return nlohmann::json(encodeJSON(status)); }
nlohmann::json reportJSON(const Report& report) { return nlohmann::json::parse(report.json()); }

const char* copyFailureWord(ExFATCopyDiagnostic::Failure::Kind kind) {
    switch (kind) {
        case ExFATCopyDiagnostic::Failure::Kind::invalidRoot:
            return "invalid_or_symlink_root";
        case ExFATCopyDiagnostic::Failure::Kind::notExFAT:
            return "root_not_exfat";
        case ExFATCopyDiagnostic::Failure::Kind::backgroundRequired:
            return "background_required";
        case ExFATCopyDiagnostic::Failure::Kind::changed:
            return "scope_changed";
    }
    return "diagnostic_setup_failed";
}

bool sameService(const StorageGuardStatus& before, const StorageGuardStatus& after) {
    return after.instance == before.instance && after.revision == before.revision;
}

bool cleanupReportFits(const Report& report, ExFATCopyDiagnostic::Format format) {
    return report.mode == ExFATCopyDiagnostic::Mode::error && report.format == format && report.injected &&
           report.origin == "posix" && report.originPOSIXCode == 5 && report.bytesCopied > 0 &&
           report.bytesCopied < report.totalBytes && !report.cancellationRequested && !report.unexpectedSuccess &&
           report.cleanupAttempted;
}

bool cleanupOutcomeHolds(const Report& report, CleanupMode mode) {
    if (mode == CleanupMode::replay)
        return report.passed && report.cleanupSucceeded && report.finalEntryPresent == false &&
               report.remainingEntries == 0;
    return !report.passed && !report.cleanupSucceeded && report.finalEntryPresent == true &&
           report.remainingEntries == 1;
}

// Why both diagnostics refuse a request before anything is read or made.
std::optional<std::string> requestRefusal(const ExFATDiagnosticRequest& request,
                                          const ExFATDiagnosticServices& services) {
    if (MainThread::isCurrent()) return "background_required";
    if (!request.root || !ExFATCopyDiagnostic::validRootSyntax(*request.root, services.mountRoot))
        return "invalid_arguments";
    return std::nullopt;
}

}  // namespace

bool exfatDiagnosticGuardReady(const StorageGuardStatus& status) {
    return status.openStorageProtectionAlwaysOn && status.desiredEnabled == true &&
           (status.readiness == StorageGuardReadiness::working ||
            status.readiness == StorageGuardReadiness::disabled) &&
           status.backendConnected && status.subscriptionsVerified && status.productionPolicyInstalled &&
           status.directoryIndexReady && status.exfatCreationOwnershipSupported && status.appliedEnabled == true;
}

const std::vector<std::string>& expectedCleanupChecks(CleanupMode mode) {
    static const std::vector<std::string> replay = {"same_signed_connection_ready",  "duplicate_claim_denied",
                                                    "foreign_cleanup_denied",        "foreign_release_denied",
                                                    "cleanup_grant_received",        "cleanup_replay_denied",
                                                    "unlink_consumed_once",          "end_replay_denied",
                                                    "consumed_claim_release_denied", "consumed_claim_replay_denied"};
    static const std::vector<std::string> replyLoss = {"same_signed_connection_ready",
                                                       "cleanup_reply_timed_out",
                                                       "issued_reply_loss_confirmed",
                                                       "foreign_receipt_hidden",
                                                       "cleanup_replay_denied",
                                                       "diagnostic_replay_denied",
                                                       "receipt_unchanged",
                                                       "consumed_claim_release_denied",
                                                       "connection_closed_without_unlink"};
    return mode == CleanupMode::replay ? replay : replyLoss;
}

ExFATCopyDiagnosticOutput runExFATCopyDiagnostic(const ExFATDiagnosticRequest& request,
                                                 ExFATDiagnosticServices& services) {
    ExFATCopyDiagnosticOutput output;
    if (std::optional<std::string> refusal = requestRefusal(request, services)) {
        output.error = std::move(*refusal);
        return output;
    }
    const auto mode = ExFATCopyDiagnostic::Mode(request.modeIndex);
    const auto format = ExFATCopyDiagnostic::Format(request.formatIndex);
    StorageGuardStatus before;
    try {
        before = services.readStatus();
    } catch (...) {
        output.error = "guard_unavailable";
        return output;
    }
    output.guardBefore = before;
    if (!exfatDiagnosticGuardReady(before)) {
        output.error = "guard_capability_or_protection_unavailable";
        return output;
    }
    try {
        output.diagnostic = services.runCopy(*request.root, mode, format);
    } catch (const ExFATCopyDiagnostic::Failure& failure) {
        output.error = copyFailureWord(failure.kind);
        return output;
    } catch (...) {
        output.error = "diagnostic_setup_failed";
        return output;
    }
    StorageGuardStatus after;
    try {
        after = services.readStatus();
    } catch (...) {
        output.error = "guard_postcheck_unavailable";
        return output;
    }
    output.guardAfter = after;

    const Report& report = *output.diagnostic;
    const bool unchanged = exfatDiagnosticGuardReady(after) && sameService(before, after);
    if (report.mode != mode) {
        output.error = unchanged ? "wrong_diagnostic_report" : "guard_changed";
    } else if (!report.passed) {
        output.error = !unchanged                ? "guard_changed"
                       : report.format != format ? "wrong_diagnostic_report"
                                                 : "injection_or_cleanup_failed";
    } else if (!unchanged) {
        output.error = "guard_changed";
    } else if (report.format != format) {
        output.error = "wrong_diagnostic_report";
    } else {
        output.passed = true;
    }
    return output;
}

ExFATCleanupDiagnosticOutput runExFATCleanupDiagnostic(const ExFATDiagnosticRequest& request,
                                                       ExFATDiagnosticServices& services) {
    ExFATCleanupDiagnosticOutput output;
    if (std::optional<std::string> refusal = requestRefusal(request, services)) {
        output.error = std::move(*refusal);
        return output;
    }
    const auto mode = CleanupMode(request.modeIndex);
    const auto format = ExFATCopyDiagnostic::Format(request.formatIndex);
    output.mode = mode;
    StorageGuardStatus before;
    try {
        before = services.readStatus();
    } catch (...) {
        output.error = "guard_unavailable";
        return output;
    }
    output.guardBefore = before;
    if (!exfatDiagnosticGuardReady(before) || !before.exfatCleanupDiagnosticsSupported) {
        output.error = "guard_capability_or_protection_unavailable";
        return output;
    }
    ExFATCleanupExecution execution;
    try {
        execution = services.runCleanup(*request.root, mode, format);
    } catch (...) {
        output.error = "diagnostic_setup_failed";
        return output;
    }
    output.phase = execution.phase;
    output.checks = execution.checks;
    output.diagnostic = execution.diagnostic;
    StorageGuardStatus after;
    try {
        after = services.readStatus();
    } catch (...) {
        output.error = "guard_postcheck_unavailable";
        return output;
    }
    output.guardAfter = after;

    const bool unchanged =
        exfatDiagnosticGuardReady(after) && after.exfatCleanupDiagnosticsSupported && sameService(before, after);
    const bool checksHold = !execution.failed && execution.expectedLoss == (mode == CleanupMode::replyLoss) &&
                            execution.checks == expectedCleanupChecks(mode);
    const Report& report = execution.diagnostic;
    if (!unchanged) {
        output.error = "guard_changed";
    } else if (!checksHold) {
        output.error = "ipc_diagnostic_incomplete";
    } else if (!cleanupReportFits(report, format) || !cleanupOutcomeHolds(report, mode)) {
        output.error = "unexpected_cleanup_outcome";
    } else {
        output.passed = true;
    }
    output.expectedRetention = output.passed && mode == CleanupMode::replyLoss;
    return output;
}

nlohmann::json encodeJSON(const ExFATCopyDiagnosticOutput& output) {
    nlohmann::json object = {{"schema", kSchema}, {"passed", output.passed}};
    if (output.error) object["error"] = *output.error;
    if (output.diagnostic) object["diagnostic"] = reportJSON(*output.diagnostic);
    if (output.guardBefore) object["guardBefore"] = statusJSON(*output.guardBefore);
    if (output.guardAfter) object["guardAfter"] = statusJSON(*output.guardAfter);
    return object;
}

nlohmann::json encodeJSON(const ExFATCleanupDiagnosticOutput& output) {
    nlohmann::json object = {{"schema", kSchema},
                             {"passed", output.passed},
                             {"expectedRetention", output.expectedRetention},
                             {"checks", output.checks}};
    if (output.error) object["error"] = *output.error;
    if (output.mode) object["mode"] = rawValue(*output.mode);
    if (output.phase) object["phase"] = *output.phase;
    if (output.diagnostic) object["diagnostic"] = reportJSON(*output.diagnostic);
    if (output.guardBefore) object["guardBefore"] = statusJSON(*output.guardBefore);
    if (output.guardAfter) object["guardAfter"] = statusJSON(*output.guardAfter);
    return object;
}

std::string diagnosticReportLine(const std::function<nlohmann::json()>& encode) {
    try {
        return encode().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (...) {
        return R"({"passed":false,"error":"encoding_failed"})";
    }
}

}  // namespace tessarine
