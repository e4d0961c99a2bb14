/*
 * Turns facts about the application, its volumes and the system into the words and JSON of a
 * diagnostic report. The small text functions produce values for single fields, while the macros
 * give the mapping that encoding and decoding share. Both the status words and the member names
 * end up in the report's text, so renaming one changes the format.
 */
#include "app/diagnostics/diagnostic_configuration.h"

#include <sys/utsname.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "base/values/ascii_case.h"

namespace tessarine {

// Member names serve as the JSON keys, and decoding throws when one is missing. The macros stand
// in the types' own namespace because nlohmann finds the generated functions by argument-dependent
// lookup.
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DiagnosticMountedStorageSummary, type, source, access)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DiagnosticReportConfiguration::Application, version, build, bundleIdentifier)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DiagnosticReportConfiguration::System, macOS, architecture)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DiagnosticReportConfiguration::Settings, revealAfterMount, defaultStorageType,
                                   storageQuitBehavior, automaticEjectOnScreenLock, automaticEjectBeforeSleep,
                                   automaticEjectOnSessionChange, automaticEjectAfterInactivity,
                                   automaticEjectInactivityMinutes)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DiagnosticReportConfiguration::State, mountedStorageCount, mountOperationCount,
                                   recentStorageCount, savedStorageCount, savedPasswordCount, mountedStorages)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE(DiagnosticReportConfiguration, generatedAt, application, system, mountRoute,
                                   fileSystemExtensionStatus, loginItemStatus, settings, state)

DiagnosticMountedStorageSummary diagnosticMountedStorageSummary(const MountedVolume& volume) {
    // The extension as the file name has it: none for ".profile" or "name.".
    const std::string name = std::filesystem::path(volume.containerPath).filename().string();
    std::string type;
    const size_t dot = name.rfind('.');
    // The last dot counts, so "Disk.TAR.GZ" gives "gz". A dot in first place is skipped, and one
    // at the end leaves an empty text after it.
    if (dot != std::string::npos && dot > 0) type = asciiLowercased(std::string_view(name).substr(dot + 1));
    // Only the extension goes into the summary, not the path or the file's name.
    return {type, volume.cloudLocator ? "cloud" : "local", volume.readOnly ? "read-only" : "read-write"};
}

std::string diagnosticExtensionStatusText(VolumeManager::ExtensionStatus status) {
    using Kind = VolumeManager::ExtensionStatus::Kind;
    switch (status.kind) {
        case Kind::unknown:
            return "unknown";
        case Kind::notRegistered:
            return "not-registered";
        case Kind::registered:
            return status.elected ? "registered-elected" : "registered-not-elected";
        case Kind::enabled:
            return "enabled";
        case Kind::disabled:
            return "disabled";
    }
    // Reached only by a value outside the listed kinds. Having no default case lets the compiler
    // warn when a kind is added.
    return "unknown";
}

std::string diagnosticLoginItemStatusText(LoginItemRegistrationStatus status) {
    switch (status) {
        case LoginItemRegistrationStatus::notRegistered:
            return "not-registered";
        case LoginItemRegistrationStatus::enabled:
            return "enabled";
        case LoginItemRegistrationStatus::requiresApproval:
            return "requires-approval";
        case LoginItemRegistrationStatus::notFound:
            // Shares the final return with values outside the enumeration.
            break;
    }
    return "not-found";
}

std::string diagnosticMountRoute(bool usesBlockDevice) { return usesBlockDevice ? "block-device" : "file-resource"; }

std::string diagnosticTimestamp(int64_t secondsSinceEpoch) {
    const std::time_t time = static_cast<std::time_t>(secondsSinceEpoch);
    std::tm utc{};
    // Converts to UTC, which the literal "Z" below asserts; 86400 gives "1970-01-02T00:00:00Z".
    // The result goes into a local struct, so concurrent calls do not disturb each other.
    gmtime_r(&time, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &utc);
    return text;
}

// Takes the name from the first PRETTY_NAME line and adds the kernel release. "Linux" stays when
// the file cannot be read, has no such line or holds an empty value.
std::string diagnosticSystemVersion(const std::string& osReleasePath) {
    std::string name = "Linux";
    std::ifstream file(osReleasePath);
    for (std::string line; std::getline(file, line);) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        // The prefix is 12 characters long, so PRETTY_NAME="Example 1" leaves the value with its
        // quotes, which the next step strips.
        std::string value = line.substr(12);
        // The size test keeps a lone quote from counting as both the opening and the closing one.
        if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front())
            value = value.substr(1, value.size() - 2);
        if (!value.empty()) name = value;
        break;
    }
    utsname system{};
    if (uname(&system) == 0) name += std::string(" (kernel ") + system.release + ")";
    return name;
}

// Decided when the program is built, so it names the build's target even if the machine runs it
// through emulation.
std::string diagnosticArchitecture() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "i386";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

// The replace handler puts the replacement character in place of bytes that are not UTF-8. A Linux
// file name may hold such bytes, and an extension taken from one would otherwise make dump throw.
std::string encodeDiagnosticConfiguration(const DiagnosticReportConfiguration& configuration) {
    // nlohmann's objects keep their keys sorted and never escape "/".
    return nlohmann::json(configuration).dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

DiagnosticReportConfiguration decodeDiagnosticConfiguration(const std::string& text) {
    // Throws nlohmann's exceptions for text that is not JSON, for a missing key and for a value of
    // the wrong type.
    return nlohmann::json::parse(text).get<DiagnosticReportConfiguration>();
}

}  // namespace tessarine
