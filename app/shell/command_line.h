#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/protection/storage_guard_command_line.h"
#include "base/values/uuid.h"
#include "platform/edition/edition.h"
#include "registry/hand_over_records.h"

namespace tessarine {

// The process arguments, stored once at entry before any mode reads them.
void storeProcessArguments(std::vector<std::string> arguments);
const std::vector<std::string>& processArguments();

// Whether one of the arguments after the program path is a diagnostic option
// that the local read-only edition refuses: a "--diagnose-" or "--tvc-"
// prefix, or "--audit-native-tvc".
bool containsRefusedDiagnosticOption(const std::vector<std::string>& arguments);

// An exFAT copy or cleanup diagnostic request. Without a root the arguments
// did not have the mode's shape, and the indices are 0.
struct ExFATDiagnosticRequest {
    std::optional<std::string> root;
    int modeIndex = 0;    // copy: "error", "cancel"; cleanup: "replay", "reply-loss"
    int formatIndex = 0;  // "tva", "tvc"
    friend bool operator==(const ExFATDiagnosticRequest&, const ExFATDiagnosticRequest&) = default;
};

inline constexpr std::string_view kExFATCopyDiagnosticOption = "--diagnose-exfat-copy";
inline constexpr std::string_view kExFATCleanupDiagnosticOption = "--diagnose-exfat-cleanup";

// `mountRoot` is where volumes are mounted (an absolute path, no trailing slash).
std::optional<ExFATDiagnosticRequest> parseExFATCopyDiagnosticOption(const std::vector<std::string>& arguments,
                                                                     std::string_view mountRoot);
std::optional<ExFATDiagnosticRequest> parseExFATCleanupDiagnosticOption(const std::vector<std::string>& arguments,
                                                                        std::string_view mountRoot);

// The modes of the command line, one per row of the dispatch.
namespace command_mode {
struct RefusedDiagnostic {};
struct ReplyLossDiagnostic {
    std::optional<std::string> folder;  // none: malformed
};
struct ExFATCleanupDiagnostic {
    ExFATDiagnosticRequest request;
};
struct ExFATCopyDiagnostic {
    ExFATDiagnosticRequest request;
};
struct RefreshFileSystemRegistration {};
struct ProtectionCommand {
    StorageGuardCommand command;
};
struct GuardPrototype {
    bool activate = true;
};
struct AuditNativeTVC {
    Uuid session;
};
struct TVCLifecycleP4 {
    std::string root;  // a directory
    std::string stage;
    bool blockTransport = false;
};
struct RetireNativeTVC {
    Uuid request;
    SectorProbeWorkerIdentity identity;
};
// A native mode whose arguments do not have its shape: status 2, no output.
struct BadNativeArguments {};
struct SectorP0 {
    std::string path;
    bool blockTransport = false;
    bool readWrite = false;
};
// Every "--key-file PATH" in their order, and the first "--private-key PATH"
// (a PKCS #12 file, opened with the password): what the mount prompt takes.
struct Mount {
    std::string path;
    bool readOnly = false;
    std::vector<std::string> keyFiles;
    std::optional<std::string> privateKey;
};
struct Eject {
    std::string path;
};
// A lone "-h" or "--help".
struct Help {};
struct WindowedApplication {};
}  // namespace command_mode

using CommandLineMode =
    std::variant<command_mode::RefusedDiagnostic, command_mode::ReplyLossDiagnostic,
                 command_mode::ExFATCleanupDiagnostic, command_mode::ExFATCopyDiagnostic,
                 command_mode::RefreshFileSystemRegistration, command_mode::ProtectionCommand,
                 command_mode::GuardPrototype, command_mode::AuditNativeTVC, command_mode::TVCLifecycleP4,
                 command_mode::RetireNativeTVC, command_mode::BadNativeArguments, command_mode::SectorP0,
                 command_mode::Mount, command_mode::Eject, command_mode::Help, command_mode::WindowedApplication>;

// The one mode a whole argument list (program path first) selects; the first
// matching test wins.
CommandLineMode selectCommandLineMode(const std::vector<std::string>& arguments, Edition edition,
                                      std::string_view mountRoot);

// The largest identity text, in decoded bytes, that the lifecycle owner takes.
inline constexpr size_t kMaximumWorkerIdentityBytes = 2047;

}  // namespace tessarine
