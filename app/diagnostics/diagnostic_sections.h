#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine {

// The most UTF-8 bytes a log text of the report keeps.
inline constexpr size_t kDiagnosticLogLimit = 2097152;
inline constexpr std::string_view kEarlierOutputOmitted = "[Earlier output omitted.]\n";
// How long each installation check may run.
inline constexpr std::chrono::seconds kDiagnosticCheckTimeLimit{20};

// The last kDiagnosticLogLimit bytes of the file-system module's log file,
// decoded with U+FFFD for ill-formed or cut characters, without a marker.
// Empty when the path cannot be opened or is not a regular file (a FIFO would
// hold the export, a link may lead anywhere); "Could not read TessarineFS log:
// " and the reason when seeking or reading fails.
std::string readFileSystemExtensionLogTail(const std::string& path);

// The text, or its last kDiagnosticLogLimit bytes (repaired as UTF-8) after
// kEarlierOutputOmitted when it is longer.
std::string limitDiagnosticOutput(std::string_view text);

// A tool run of the report: the program, its arguments and its time limit.
struct DiagnosticCommand {
    std::string path;
    std::vector<std::string> arguments;
    std::chrono::duration<double> timeLimit;
};

// One hour of the journal for the product's programs, at most 30 s.
DiagnosticCommand unifiedLogCommand();

// "exit status: " and the status, a line feed and the tool's output, limited
// as limitDiagnosticOutput does; the tool's output is held only as far as
// the limit can keep it.
std::string collectUnifiedLog(const DiagnosticCommand& command = unifiedLogCommand());

// "=== title ===", "exit status: " and the status, then the tool's output or
// "(no output)", on lines of their own.
std::string runDiagnosticCommandSection(const std::string& title, const std::string& path,
                                        const std::vector<std::string>& arguments,
                                        std::chrono::duration<double> timeLimit = kDiagnosticCheckTimeLimit);

}  // namespace tessarine
