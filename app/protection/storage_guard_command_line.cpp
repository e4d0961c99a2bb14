/*
 * Turns an argument list into a protection command or a reply-loss diagnostic request by looking
 * at the text alone. Both parsers answer in three ways: none when the list does not ask for them,
 * a filled value for an exactly matching form, and an invalid or folderless value when it asks in
 * some other form. A caller can therefore tell a malformed request from an ordinary start.
 */
#include "app/protection/storage_guard_command_line.h"

#include <algorithm>
#include <array>

namespace tessarine {
namespace {

// An option listed here makes the list a protection command wherever it stands; a form accepted
// further down but absent here would be answered with none.
constexpr std::array<std::string_view, 7> kProtectionOptions = {
    "--storage-guard-status",
    "--set-storage-file-protection",
    "--storage-guard-security-checks",
    "--storage-guard-reply-loss-check",
    "--storage-guard-concurrent-check",
    "--storage-guard-managed-security-checks",
    "--storage-guard-managed-expiry-check",
};

// Only the form of the path is judged, not whether the folder exists. A NUL byte would cut the
// path short wherever it is used as a C string.
bool acceptableManagedFolder(std::string_view path) {
    return !path.empty() && path.front() == '/' && path.find('\0') == std::string_view::npos && path.size() <= 3000 &&
           !path.starts_with("--");
}

// Fixed ASCII ranges keep the answer independent of the locale, unlike std::isalnum.
bool isAsciiLetterDigitOrHyphen(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

StorageGuardCommand command(StorageGuardCommand::Kind kind, bool enabled = false, std::string folder = {},
                            bool expiry = false) {
    StorageGuardCommand result;
    result.kind = kind;
    result.enabled = enabled;
    result.folder = std::move(folder);
    result.expiry = expiry;
    return result;
}

}  // namespace

std::optional<StorageGuardCommand> parseStorageGuardCommandLine(const std::vector<std::string>& arguments) {
    using Kind = StorageGuardCommand::Kind;
    // An empty list has no program path to skip, and begin() + 1 would step past its end.
    const std::vector<std::string> options(arguments.empty() ? arguments.end() : arguments.begin() + 1,
                                           arguments.end());
    const bool named = std::any_of(options.begin(), options.end(), [](const std::string& option) {
        return std::find(kProtectionOptions.begin(), kProtectionOptions.end(), option) != kProtectionOptions.end();
    });
    // After this the answer is never none: "--storage-guard-status" followed by "x" is two
    // options, matches no form of two and ends as invalid.
    if (!named) return std::nullopt;

    if (options.size() == 1) {
        if (options[0] == "--storage-guard-status") return command(Kind::status);
        if (options[0] == "--storage-guard-security-checks") return command(Kind::securityChecks);
        if (options[0] == "--storage-guard-reply-loss-check") return command(Kind::replyLossCheck);
        if (options[0] == "--storage-guard-concurrent-check") return command(Kind::concurrentCheck);
    }
    if (options.size() == 2) {
        const bool security = options[0] == "--storage-guard-managed-security-checks";
        const bool expiry = options[0] == "--storage-guard-managed-expiry-check";
        if ((security || expiry) && acceptableManagedFolder(options[1]))
            return command(Kind::managedChecks, false, options[1], expiry);
        if (options[0] == "--set-storage-file-protection") {
            if (options[1] == "on") return command(Kind::setFileProtection, true);
            if (options[1] == "off") return command(Kind::setFileProtection, false);
        }
    }
    return command(Kind::invalid);
}

std::optional<ReplyLossDiagnosticRequest> parseReplyLossDiagnosticOption(const std::vector<std::string>& arguments) {
    if (arguments.size() < 2) return std::nullopt;
    // Compares by prefix, so "--diagnose-managed-reply-loss=x" counts as a request and comes out
    // without a folder instead of being ignored.
    const bool requested = std::any_of(arguments.begin() + 1, arguments.end(), [](const std::string& argument) {
        return argument.starts_with(kReplyLossDiagnosticOption);
    });
    if (!requested) return std::nullopt;
    if (arguments.size() == 3 && arguments[1] == kReplyLossDiagnosticOption &&
        isReplyLossDiagnosticDirectory(arguments[2]))
        return ReplyLossDiagnosticRequest{arguments[2]};
    return ReplyLossDiagnosticRequest{};
}

bool isReplyLossDiagnosticDirectory(std::string_view path) {
    if (!path.starts_with(kReplyLossDiagnosticPrefix)) return false;
    const std::string_view suffix = path.substr(kReplyLossDiagnosticPrefix.size());
    // Neither "/" nor "." passes, so the path stays a direct child of the prefix's folder: the
    // suffix "abc-12" is accepted, "abc12" is one character short.
    return suffix.size() >= 6 && suffix.size() <= 64 &&
           std::all_of(suffix.begin(), suffix.end(), isAsciiLetterDigitOrHyphen);
}

}  // namespace tessarine
