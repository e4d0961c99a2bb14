#pragma once

// "configuration.json" of the diagnostic report: versions, the system, the
// mount route, registration states, the settings and anonymous counts. No
// field names anything personal; the text is redacted afterwards all the same.

#include <cstdint>
#include <string>
#include <vector>

#include "app/settings/login_item_registration.h"
#include "app/volumes/volume_manager.h"

namespace tessarine {

struct DiagnosticMountedStorageSummary {
    std::string type;    // the container path's extension, lower-cased; empty without one
    std::string source;  // "cloud" or "local"
    std::string access;  // "read-only" or "read-write"
    friend bool operator==(const DiagnosticMountedStorageSummary&, const DiagnosticMountedStorageSummary&) = default;
};

struct DiagnosticReportConfiguration {
    struct Application {
        std::string version = "unknown";
        std::string build = "unknown";
        std::string bundleIdentifier = "unknown";
        friend bool operator==(const Application&, const Application&) = default;
    };
    struct System {
        // The key keeps its name; it holds the operating system's name and
        // the kernel release.
        std::string macOS;
        std::string architecture;
        friend bool operator==(const System&, const System&) = default;
    };
    struct Settings {
        bool revealAfterMount = true;
        std::string defaultStorageType = "tvc";
        std::string storageQuitBehavior = "disconnect";
        bool automaticEjectOnScreenLock = false;
        bool automaticEjectBeforeSleep = false;
        bool automaticEjectOnSessionChange = false;
        bool automaticEjectAfterInactivity = false;
        int64_t automaticEjectInactivityMinutes = 15;
        friend bool operator==(const Settings&, const Settings&) = default;
    };
    struct State {
        int64_t mountedStorageCount = 0;
        int64_t mountOperationCount = 0;
        int64_t recentStorageCount = 0;
        int64_t savedStorageCount = 0;
        int64_t savedPasswordCount = 0;
        std::vector<DiagnosticMountedStorageSummary> mountedStorages;
        friend bool operator==(const State&, const State&) = default;
    };

    std::string generatedAt;
    Application application;
    System system;
    std::string mountRoute;
    std::string fileSystemExtensionStatus;
    std::string loginItemStatus;
    Settings settings;
    State state;
    friend bool operator==(const DiagnosticReportConfiguration&, const DiagnosticReportConfiguration&) = default;
};

inline constexpr const char* kDiagnosticBundleIdentifier = "com.ombrix.tessarinemount";

DiagnosticMountedStorageSummary diagnosticMountedStorageSummary(const MountedVolume& volume);
std::string diagnosticExtensionStatusText(VolumeManager::ExtensionStatus status);
std::string diagnosticLoginItemStatusText(LoginItemRegistrationStatus status);
// "block-device" or "file-resource".
std::string diagnosticMountRoute(bool usesBlockDevice);
// ISO 8601 in UTC, whole seconds, "Z".
std::string diagnosticTimestamp(int64_t secondsSinceEpoch);

// PRETTY_NAME of the os-release file (else "Linux") and the kernel release.
std::string diagnosticSystemVersion(const std::string& osReleasePath = "/etc/os-release");
// The processor the build is for.
std::string diagnosticArchitecture();

// Indented, keys sorted, "/" not escaped.
std::string encodeDiagnosticConfiguration(const DiagnosticReportConfiguration& configuration);
// Throws nlohmann's error on text that is not such a record.
DiagnosticReportConfiguration decodeDiagnosticConfiguration(const std::string& text);

}  // namespace tessarine
