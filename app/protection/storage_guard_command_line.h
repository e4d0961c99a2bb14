#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine {

// A protection command of the application's command line.
struct StorageGuardCommand {
    enum class Kind {
        invalid,
        status,
        setFileProtection,
        securityChecks,
        replyLossCheck,
        concurrentCheck,
        managedChecks,
    };
    Kind kind = Kind::invalid;
    bool enabled = false;  // setFileProtection
    std::string folder;    // managedChecks
    bool expiry = false;   // managedChecks: the expiry variant

    friend bool operator==(const StorageGuardCommand&, const StorageGuardCommand&) = default;
};

// The protection command of a whole argument list (program path first); none
// unless one of the protection options stands after the program path. Every
// accepted form is the whole list: anything more makes it invalid.
std::optional<StorageGuardCommand> parseStorageGuardCommandLine(const std::vector<std::string>& arguments);

// The reply-loss diagnostic request: a folder, or none for a malformed line.
struct ReplyLossDiagnosticRequest {
    std::optional<std::string> folder;
    friend bool operator==(const ReplyLossDiagnosticRequest&, const ReplyLossDiagnosticRequest&) = default;
};

inline constexpr std::string_view kReplyLossDiagnosticOption = "--diagnose-managed-reply-loss";
// Where reply-loss diagnostic folders live: a world-writable place shared by
// every user, as the diagnostic needs.
inline constexpr std::string_view kReplyLossDiagnosticPrefix = "/var/tmp/TVM-ReplyLoss-Diagnostic.";

// Absent (no request) when the list has fewer than two elements or no
// argument after the program path begins with the option.
std::optional<ReplyLossDiagnosticRequest> parseReplyLossDiagnosticOption(const std::vector<std::string>& arguments);

// The prefix followed by 6 to 64 ASCII letters, digits or "-".
bool isReplyLossDiagnosticDirectory(std::string_view path);

}  // namespace tessarine
