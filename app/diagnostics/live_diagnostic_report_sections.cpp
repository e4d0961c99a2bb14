/*
 * Connects the report's section interface to the functions that do the work; the journal and the
 * installation checks run with their default command, places and time limit.
 */
#include "app/diagnostics/live_diagnostic_report_sections.h"

#include "app/diagnostics/diagnostic_sections.h"
#include "app/diagnostics/installation_checks.h"

namespace tessarine {

std::string LiveDiagnosticReportSections::fileSystemExtensionLog(const std::string& logPath) const {
    return readFileSystemExtensionLogTail(logPath);
}

std::string LiveDiagnosticReportSections::unifiedLog() const { return collectUnifiedLog(); }

std::string LiveDiagnosticReportSections::signingChecks() const { return collectSigningChecks(installedPlaces()); }

}  // namespace tessarine
