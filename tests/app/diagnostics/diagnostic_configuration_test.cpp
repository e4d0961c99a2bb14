#include "app/diagnostics/diagnostic_configuration.h"

#include <gtest/gtest.h>

#include <fstream>

#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

DiagnosticReportConfiguration fixedConfigurationForGolden() {
    DiagnosticReportConfiguration configuration;
    configuration.generatedAt = diagnosticTimestamp(1700000000);
    configuration.application.version = "1.0.0";
    configuration.system = {"Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)", "x86_64"};
    configuration.mountRoute = diagnosticMountRoute(false);
    configuration.fileSystemExtensionStatus = diagnosticExtensionStatusText(VolumeManager::ExtensionStatus::unknown());
    configuration.loginItemStatus = diagnosticLoginItemStatusText(LoginItemRegistrationStatus::notFound);
    MountedVolume cloud;
    cloud.containerPath = "/home/u/Secret.X.TVC";
    cloud.cloudLocator = CloudObjectLocator{};
    MountedVolume local;
    local.containerPath = "/srv/notes.tva";
    local.readOnly = true;
    configuration.state.mountedStorageCount = 2;
    configuration.state.mountedStorages = {diagnosticMountedStorageSummary(cloud),
                                           diagnosticMountedStorageSummary(local)};
    return configuration;
}

// The defaults of an unset record: version and build "unknown", reveal true,
// "disconnect", 15 minutes; keys sorted, "/" as it is.
constexpr const char* kGoldenConfiguration = R"golden({
  "application": {
    "build": "unknown",
    "bundleIdentifier": "unknown",
    "version": "1.0.0"
  },
  "fileSystemExtensionStatus": "unknown",
  "generatedAt": "2023-11-14T22:13:20Z",
  "loginItemStatus": "not-found",
  "mountRoute": "file-resource",
  "settings": {
    "automaticEjectAfterInactivity": false,
    "automaticEjectBeforeSleep": false,
    "automaticEjectInactivityMinutes": 15,
    "automaticEjectOnScreenLock": false,
    "automaticEjectOnSessionChange": false,
    "defaultStorageType": "tvc",
    "revealAfterMount": true,
    "storageQuitBehavior": "disconnect"
  },
  "state": {
    "mountOperationCount": 0,
    "mountedStorageCount": 2,
    "mountedStorages": [
      {
        "access": "read-write",
        "source": "cloud",
        "type": "tvc"
      },
      {
        "access": "read-only",
        "source": "local",
        "type": "tva"
      }
    ],
    "recentStorageCount": 0,
    "savedPasswordCount": 0,
    "savedStorageCount": 0
  },
  "system": {
    "architecture": "x86_64",
    "macOS": "Debian GNU/Linux 12 (bookworm) (kernel 6.1.0)"
  }
})golden";

TEST(DiagnosticConfigurationRecord, EncodesTheGoldenTextAndDecodesItBack) {
    const DiagnosticReportConfiguration configuration = fixedConfigurationForGolden();
    const std::string text = encodeDiagnosticConfiguration(configuration);
    EXPECT_EQ(text, kGoldenConfiguration);
    EXPECT_EQ(text.find("\\/"), std::string::npos);
    EXPECT_EQ(decodeDiagnosticConfiguration(text), configuration);
}

TEST(DiagnosticConfigurationRecord, StatusTextsFollowTheirTables) {
    using Status = VolumeManager::ExtensionStatus;
    const std::pair<Status, const char*> extensionRows[] = {
        {Status::unknown(), "unknown"},
        {Status::notRegistered(), "not-registered"},
        {Status::registered(true), "registered-elected"},
        {Status::registered(false), "registered-not-elected"},
        {Status::enabled(), "enabled"},
        {Status::disabled(), "disabled"},
    };
    for (const auto& [status, text] : extensionRows) EXPECT_EQ(diagnosticExtensionStatusText(status), text);
    const std::pair<LoginItemRegistrationStatus, const char*> loginRows[] = {
        {LoginItemRegistrationStatus::notRegistered, "not-registered"},
        {LoginItemRegistrationStatus::enabled, "enabled"},
        {LoginItemRegistrationStatus::requiresApproval, "requires-approval"},
        {LoginItemRegistrationStatus::notFound, "not-found"},
        {loginItemRegistrationStatus(7), "not-found"},
    };
    for (const auto& [status, text] : loginRows) EXPECT_EQ(diagnosticLoginItemStatusText(status), text);
    EXPECT_EQ(diagnosticMountRoute(true), "block-device");
    EXPECT_EQ(diagnosticMountRoute(false), "file-resource");
}

TEST(DiagnosticConfigurationRecord, SummariesTakeTheLowerCasedLastExtension) {
    const std::pair<const char*, const char*> rows[] = {
        {"/a/b.TVC", "tvc"}, {"/a/x.y.Tva", "tva"}, {"/a/none", ""}, {"/a.dir/none", ""}, {"/a/.hidden", ""},
    };
    for (const auto& [path, type] : rows) {
        MountedVolume volume;
        volume.containerPath = path;
        EXPECT_EQ(diagnosticMountedStorageSummary(volume).type, type) << path;
        EXPECT_EQ(diagnosticMountedStorageSummary(volume).source, "local");
        EXPECT_EQ(diagnosticMountedStorageSummary(volume).access, "read-write");
    }
}

TEST(DiagnosticConfigurationRecord, SystemTextIsThePrettyNameAndTheKernel) {
    testing::TemporaryFolder folder;
    const std::pair<const char*, const char*> rows[] = {
        {"NAME=x\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n", "Debian GNU/Linux 12 (bookworm) (kernel "},
        {"PRETTY_NAME=Plain\n", "Plain (kernel "},
        {"NAME=x\n", "Linux (kernel "},
    };
    for (const auto& [content, start] : rows) {
        std::ofstream(folder.file("os-release"), std::ios::trunc) << content;
        EXPECT_TRUE(diagnosticSystemVersion(folder.file("os-release")).starts_with(start)) << content;
    }
    EXPECT_TRUE(diagnosticSystemVersion(folder.file("missing")).starts_with("Linux (kernel "));
}

}  // namespace
}  // namespace tessarine
