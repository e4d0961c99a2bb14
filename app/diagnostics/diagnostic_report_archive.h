#pragma once

// The diagnostic report: six redacted text files under one folder, zipped
// and moved over the destination the user chose.

#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include "app/diagnostics/diagnostic_configuration.h"
#include "app/runtime/localized_error.h"

namespace tessarine {

// What the gathering hands to the background job, by value.
struct DiagnosticReportInput {
    DiagnosticReportConfiguration configuration;
    // The whole activity log.
    std::string applicationLog;
    std::string fileSystemExtensionLogPath;
    // The running program.
    std::string applicationBundlePath;
    // The literal values to hide, in the order gathered.
    std::vector<std::string> redactionValues;
};

// The sections that the background job makes, each a tool run or a file
// read that turns its failures into text.
class DiagnosticReportSections {
public:
    virtual ~DiagnosticReportSections() = default;

    virtual std::string fileSystemExtensionLog(const std::string& logPath) const = 0;
    virtual std::string unifiedLog() const = 0;
    virtual std::string signingChecks() const = 0;
};

class DiagnosticReportError final : public ErrorOf<DiagnosticReportError, LocalizedError> {
public:
    DiagnosticReportError(std::string command, std::string output)
        : command_(std::move(command)), output_(std::move(output)) {}
    const std::string& command() const noexcept { return command_; }
    const std::string& output() const noexcept { return output_; }
    std::string errorDomain() const override { return "TessarineMount.DiagnosticReportError"; }
    int errorCode() const override { return 0; }
    std::string description() const override;
    std::optional<std::string> recoverySuggestion() const override { return std::nullopt; }

private:
    std::string command_;
    std::string output_;
};

inline constexpr const char* kDiagnosticReportFolderName = "TessarineMount Diagnostic Report";
inline constexpr const char* kDiagnosticWorkFolderPrefix = "TessarineMount-Diagnostic-";

struct DiagnosticReportFile {
    std::string name;
    // The text with its one added line feed.
    std::string data;
};

// The nine README lines, with this system's wording.
std::string diagnosticReadmeText();

// The six files in their order: README.txt, configuration.json,
// application.log, fskit.log, unified.log, signing.txt; every one but the
// README redacted with the input's values and the program's path.
std::vector<DiagnosticReportFile> diagnosticReportFiles(const DiagnosticReportInput& input,
                                                        const std::string& fileSystemExtensionLog,
                                                        const std::string& unifiedLog,
                                                        const std::string& signingChecks);

// The background job; never on the main thread. In a new private folder of
// the temporary directory ($TMPDIR, else the system's) it writes the report
// folder (0700, files 0600), zips it, and puts the archive at `destination`
// through a 0600 file made in the destination's folder and renamed over it,
// so a failure leaves what was there. The work folder is removed in every
// case. Throws PlatformError for file failures, DiagnosticReportError for
// the archiver's.
void zipDiagnosticReport(const DiagnosticReportInput& input, const std::string& destination,
                         const DiagnosticReportSections& sections);

// "TessarineMount-Diagnostic-Report-yyyyMMdd-HHmmss.zip" in local time.
std::string diagnosticReportArchiveName(std::time_t now);

}  // namespace tessarine
