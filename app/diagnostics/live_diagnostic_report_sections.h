#pragma once

#include <string>

#include "app/diagnostics/diagnostic_report_archive.h"

namespace tessarine {

// The sections of the running system: the file-system module's log tail, the
// journal and the installation checks.
class LiveDiagnosticReportSections final : public DiagnosticReportSections {
public:
    std::string fileSystemExtensionLog(const std::string& logPath) const override;
    std::string unifiedLog() const override;
    std::string signingChecks() const override;
};

}  // namespace tessarine
