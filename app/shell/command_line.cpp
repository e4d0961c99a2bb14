/*
 * Keeps the process arguments and turns an argument list into one mode value. The selection is a
 * chain of tests that returns at the first match, so the order of the tests is their precedence:
 * moving one changes what a mixed command line does. Diagnostic and native options are checked for
 * their exact shape, and a malformed one still selects a mode of its own instead of opening the
 * window. The mount, eject and sector options are looser and may stand anywhere after the program
 * path.
 */
#include "app/shell/command_line.h"

#include <algorithm>
#include <array>

#include "base/values/base64.h"
#include "engine/creation/exfat_diagnostic_root.h"

namespace tessarine {
namespace {

// Built at first use, so it does not depend on the order in which static objects are initialized.
// Storing assigns into the same vector, so a reference handed out earlier sees the new list.
std::vector<std::string>& storedArguments() {
    static std::vector<std::string> arguments;
    return arguments;
}

bool anyAfterFirst(const std::vector<std::string>& arguments, auto predicate) {
    // The size test comes first because begin() + 1 is not valid for an empty list.
    return arguments.size() > 1 && std::any_of(arguments.begin() + 1, arguments.end(), predicate);
}

bool contains(const std::vector<std::string>& arguments, std::string_view word) {
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

// None means the option was not used, a request without a root means it was used wrongly. With
// modes "error" and "cancel", the option followed by "cancel", "tvc" and a valid root gives
// modeIndex 1 and formatIndex 1.
std::optional<ExFATDiagnosticRequest> parseExFATDiagnosticOption(const std::vector<std::string>& arguments,
                                                                 std::string_view option,
                                                                 const std::array<std::string_view, 2>& modes,
                                                                 std::string_view mountRoot) {
    if (arguments.size() < 2) return std::nullopt;
    // Matches by prefix and at any place, so the option with a suffix, or in a later position,
    // counts as malformed instead of passing unnoticed.
    if (!anyAfterFirst(arguments, [&](const std::string& argument) { return argument.starts_with(option); }))
        return std::nullopt;
    if (arguments.size() != 5 || arguments[1] != option) return ExFATDiagnosticRequest{};
    const auto mode = std::find(modes.begin(), modes.end(), arguments[2]);
    const std::array<std::string_view, 2> formats = {"tva", "tvc"};
    const auto format = std::find(formats.begin(), formats.end(), arguments[3]);
    if (mode == modes.end() || format == formats.end() ||
        !exfat_copy_diagnostic::validRootSyntax(arguments[4], mountRoot))
        return ExFATDiagnosticRequest{};
    // The indices are positions in the two arrays, so reordering either array changes what callers
    // receive.
    return ExFATDiagnosticRequest{arguments[4], int(mode - modes.begin()), int(format - formats.begin())};
}

// The element after the first occurrence of `option`, when there is one.
std::optional<std::string> valueAfterFirst(const std::vector<std::string>& arguments, std::string_view option) {
    const auto at = std::find(arguments.begin(), arguments.end(), option);
    // Only the first occurrence counts: when it is the last element the result is none.
    if (at == arguments.end() || at + 1 == arguments.end()) return std::nullopt;
    return *(at + 1);
}

// The element after each occurrence of `option` that has one.
std::vector<std::string> valuesAfterEvery(const std::vector<std::string>& arguments, std::string_view option) {
    std::vector<std::string> values;
    // Stopping one short keeps the read in range and drops a trailing option without a value. The
    // inner increment steps over the value, so a value that equals the option is not taken as
    // another option.
    for (size_t i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i] == option) values.push_back(arguments[++i]);
    return values;
}

std::optional<SectorProbeWorkerIdentity> decodeWorkerIdentity(const std::string& text) {
    const auto bytes = base64Decode(text);
    // The limit applies to the decoded bytes and is inclusive: 2047 pass, 2048 are refused before
    // the record is decoded.
    if (!bytes || bytes->size() > kMaximumWorkerIdentityBytes) return std::nullopt;
    try {
        return SectorProbeWorkerIdentity::decode(
            std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (...) {
        return std::nullopt;
    }
}

}  // namespace

void storeProcessArguments(std::vector<std::string> arguments) { storedArguments() = std::move(arguments); }

const std::vector<std::string>& processArguments() { return storedArguments(); }

// Looks at the first element too, so callers pass the list without the program path.
bool containsRefusedDiagnosticOption(const std::vector<std::string>& arguments) {
    return std::any_of(arguments.begin(), arguments.end(), [](const std::string& argument) {
        return argument.starts_with("--diagnose-") || argument.starts_with("--tvc-") ||
               argument == "--audit-native-tvc";
    });
}

std::optional<ExFATDiagnosticRequest> parseExFATCopyDiagnosticOption(const std::vector<std::string>& arguments,
                                                                     std::string_view mountRoot) {
    return parseExFATDiagnosticOption(arguments, kExFATCopyDiagnosticOption, {"error", "cancel"}, mountRoot);
}

std::optional<ExFATDiagnosticRequest> parseExFATCleanupDiagnosticOption(const std::vector<std::string>& arguments,
                                                                        std::string_view mountRoot) {
    return parseExFATDiagnosticOption(arguments, kExFATCleanupDiagnosticOption, {"replay", "reply-loss"}, mountRoot);
}

CommandLineMode selectCommandLineMode(const std::vector<std::string>& arguments, Edition edition,
                                      std::string_view mountRoot) {
    namespace mode = command_mode;
    // An empty argument list gives an empty copy, since stepping past its begin() would be
    // invalid.
    const std::vector<std::string> afterFirst(arguments.empty() ? arguments.end() : arguments.begin() + 1,
                                              arguments.end());
    // Stands before every parser, so in this edition a refused option wins over whatever else is
    // on the line.
    if (edition == Edition::localReader && containsRefusedDiagnosticOption(afterFirst))
        return mode::RefusedDiagnostic{};

    if (auto replyLoss = parseReplyLossDiagnosticOption(arguments))
        return mode::ReplyLossDiagnostic{std::move(replyLoss->folder)};

    // All three are parsed before any of them is acted on.
    auto protection = parseStorageGuardCommandLine(arguments);
    auto copy = parseExFATCopyDiagnosticOption(arguments, mountRoot);
    auto cleanup = parseExFATCleanupDiagnosticOption(arguments, mountRoot);
    // When both exFAT options appear, cleanup wins over copy.
    if (cleanup) return mode::ExFATCleanupDiagnostic{std::move(*cleanup)};
    if (copy) return mode::ExFATCopyDiagnostic{std::move(*copy)};
    // Compares the whole list, so one extra argument is enough to make this test fail and let the
    // later ones decide.
    if (afterFirst == std::vector<std::string>{"--refresh-filesystem-registration"})
        return mode::RefreshFileSystemRegistration{};
    if (protection) return mode::ProtectionCommand{std::move(*protection)};

    // Deactivation wins when both words are given.
    const bool deactivate = contains(arguments, "--deactivate-storage-guard-prototype");
    if (deactivate || contains(arguments, "--activate-storage-guard-prototype"))
        return mode::GuardPrototype{!deactivate};

    // Found anywhere but accepted only as the first option with one value, so a misplaced one ends
    // as bad arguments and not as a window.
    if (contains(afterFirst, "--audit-native-tvc")) {
        if (arguments.size() != 3 || arguments[1] != "--audit-native-tvc") return mode::BadNativeArguments{};
        const auto session = Uuid::parse(arguments[2]);
        if (!session) return mode::BadNativeArguments{};
        return mode::AuditNativeTVC{*session};
    }
    if (contains(afterFirst, "--tvc-lifecycle-p4")) {
        if (arguments.size() < 4 || arguments.size() > 5 || arguments[1] != "--tvc-lifecycle-p4")
            return mode::BadNativeArguments{};
        // The fifth argument can only be this word, which is why the size alone tells below
        // whether block transport was asked for.
        if (arguments.size() == 5 && arguments[4] != "--block-transport") return mode::BadNativeArguments{};
        return mode::TVCLifecycleP4{arguments[2], arguments[3], arguments.size() == 5};
    }
    if (contains(afterFirst, "--retire-native-tvc")) {
        if (arguments.size() != 4 || arguments[1] != "--retire-native-tvc") return mode::BadNativeArguments{};
        const auto request = Uuid::parse(arguments[2]);
        auto identity = decodeWorkerIdentity(arguments[3]);
        if (!request || !identity) return mode::BadNativeArguments{};
        return mode::RetireNativeTVC{*request, std::move(*identity)};
    }

    // From here on unknown words are ignored, and an option without its value falls through: a
    // lone "--mount" ends at the window.
    if (afterFirst.empty()) return mode::WindowedApplication{};
    if (auto path = valueAfterFirst(afterFirst, "--tvc-sector-p0"))
        return mode::SectorP0{std::move(*path), contains(arguments, "--block-transport"),
                              contains(arguments, "--p0-read-write")};
    // "--mount a --key-file k1 --key-file k2" gives path a, both key files in that order and no
    // private key.
    if (auto path = valueAfterFirst(afterFirst, "--mount"))
        return mode::Mount{std::move(*path), contains(arguments, "--read-only"),
                           valuesAfterEvery(afterFirst, "--key-file"), valueAfterFirst(afterFirst, "--private-key")};
    if (auto path = valueAfterFirst(afterFirst, "--eject")) return mode::Eject{std::move(*path)};
    if (afterFirst.size() == 1 && (afterFirst[0] == "-h" || afterFirst[0] == "--help")) return mode::Help{};
    return mode::WindowedApplication{};
}

}  // namespace tessarine
