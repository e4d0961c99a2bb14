#pragma once

// ScriptedDiagnosticReportSections: the report's sections as texts the test
// sets, without a tool run or a file read.

#include <string>

#include "app/diagnostics/diagnostic_report_archive.h"

namespace tessarine::testing {

class ScriptedDiagnosticReportSections final : public DiagnosticReportSections {
public:
    // The log section is this and the path it is read from; empty: an empty section.
    std::string fileSystemExtensionLogLead;
    std::string unified;
    std::string signing;

    std::string fileSystemExtensionLog(const std::string& logPath) const override {
        return fileSystemExtensionLogLead.empty() ? std::string() : fileSystemExtensionLogLead + logPath;
    }
    std::string unifiedLog() const override { return unified; }
    std::string signingChecks() const override { return signing; }
};

}  // namespace tessarine::testing
