/*
 * Checks how cloud service settings are built from a shipped JSON file, found through
 * XDG_DATA_DIRS, with overrides laid on top from the user defaults. The settings tests work on a
 * temporary copy of the shipped file, so a test can damage or delete it without touching the
 * source tree. A load either returns settings, whose fields are compared, or throws a
 * CloudAccessError whose description must contain the offending key or file name. The last test
 * calls the base address check directly, without any files.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_service_settings.h"
#include "tests/support/scoped_environment.h"
#include "tests/support/temporary_folder.h"

namespace tessarine {
namespace {

// The shipped file in a data folder of the test's own, and the test's own defaults.
struct SettingsFolders {
    // The order of these members matters: defaults takes its path from folder, so folder must be
    // built first. It is also destroyed last, after the objects that depend on it.
    testing::TemporaryFolder folder;
    testing::ScopedEnvironment environment;
    UserDefaults defaults{folder.file("defaults.json")};

    SettingsFolders() {
        std::filesystem::create_directories(folder.file("data/tessarine"));
        std::filesystem::copy_file(std::string(TESSARINE_SOURCE_DIR) + "/data/cloud-services.json",
                                   folder.file("data/tessarine/cloud-services.json"));
        // The search list holds a relative entry and a missing folder before the real one. Loading
        // works only if the first two are passed over instead of ending the search.
        environment.set("XDG_DATA_DIRS", std::optional<std::string>("relative/ignored:" + folder.file("missing") + ":" +
                                                                    folder.file("data")));
    }

    // "accepted" contains none of the keys searched for, so a load that wrongly succeeds fails the
    // caller's check. Exceptions of other types pass through and fail the test.
    std::string refusal() {
        try {
            loadCloudServiceSettings(defaults);
        } catch (const CloudAccessError& error) {
            return error.description();
        }
        return "accepted";
    }
};

TEST(CloudServiceSettingsTest, TheShippedFileAlone) {
    SettingsFolders folders;
    const CloudServiceSettings settings = loadCloudServiceSettings(folders.defaults);
    EXPECT_EQ(settings.endpoints.googleDriveAPI, "https://www.googleapis.com");
    EXPECT_EQ(settings.endpoints.dropboxContent, "https://content.dropboxapi.com");
    EXPECT_EQ(settings.configuration.dropboxAppKey, "m3rqe8tnw2vjx0y");
    EXPECT_EQ(settings.configuration.oneDriveScope, "Files.ReadWrite offline_access");
    EXPECT_EQ(settings.extraCAFile, std::nullopt);
    EXPECT_EQ(settings.googleClientSecret, "");
}

TEST(CloudServiceSettingsTest, TheUserDefaultsOverrideKeyByKey) {
    SettingsFolders folders;
    folders.defaults.set(kCloudServicesDefaultsKey, {{"BoxAPIBase", "http://127.0.0.1:8123"},
                                                     {"ExtraCAFile", "/etc/tessarine/test-ca.pem"},
                                                     {"GoogleClientSecret", "s3cr+t"}});
    const CloudServiceSettings settings = loadCloudServiceSettings(folders.defaults);
    EXPECT_EQ(settings.endpoints.boxAPI, "http://127.0.0.1:8123");
    // Overriding BoxAPIBase must leave its neighbour BoxUploadBase at the shipped value.
    EXPECT_EQ(settings.endpoints.boxUpload, "https://upload.box.com");
    EXPECT_EQ(settings.extraCAFile, std::filesystem::path("/etc/tessarine/test-ca.pem"));
    EXPECT_EQ(settings.googleClientSecret, "s3cr+t");
}

TEST(CloudServiceSettingsTest, RefusalsNameTheirKey) {
    const struct {
        nlohmann::json overrides;
        const char* key;
    } rows[] = {
        {{{"DropboxAPIBase", "http://api.dropboxapi.com"}}, "DropboxAPIBase"},
        {{{"BoxAPIBase", "https://api.box.com/2.0"}}, "BoxAPIBase"},
        {{{"YandexDiskAPIBase", "ftp://127.0.0.1"}}, "YandexDiskAPIBase"},
        {{{"MicrosoftGraphBase", "https://graph.microsoft.com:0"}}, "MicrosoftGraphBase"},
        {{{"GoogleOAuthBase", "https://user@oauth2.googleapis.com"}}, "GoogleOAuthBase"},
        {{{"BoxTokenProxyURL", "http://10.0.0.1"}}, "BoxTokenProxyURL"},
        {{{"GoogleClientID", nullptr}}, "GoogleClientID"},
        {{{"OneDriveScope", 5}}, "OneDriveScope"},
        {{{"ExtraCAFile", "ca.pem"}}, "ExtraCAFile"},
        {{{"GoogleClientSecret", 7}}, "GoogleClientSecret"},
    };
    for (const auto& row : rows) {
        // Fresh folders for each row keep an earlier override from causing the refusal.
        SettingsFolders folders;
        folders.defaults.set(kCloudServicesDefaultsKey, row.overrides);
        const std::string refusal = folders.refusal();
        EXPECT_NE(refusal.find(row.key), std::string::npos) << refusal;
    }
    // A key missing from the shipped file is refused as well; no built-in value stands in for it.
    SettingsFolders missingKey;
    nlohmann::json shipped =
        nlohmann::json::parse(std::ifstream(missingKey.folder.file("data/tessarine/cloud-services.json")));
    shipped.erase("BoxUploadBase");
    // The temporary stream is closed at the end of this statement, so the shortened JSON is on
    // disk before refusal() loads it.
    std::ofstream(missingKey.folder.file("data/tessarine/cloud-services.json")) << shipped.dump();
    EXPECT_NE(missingKey.refusal().find("BoxUploadBase"), std::string::npos);

    SettingsFolders noFile;
    std::filesystem::remove(noFile.folder.file("data/tessarine/cloud-services.json"));
    EXPECT_NE(noFile.refusal().find("cloud-services.json"), std::string::npos);
}

TEST(CloudServiceSettingsTest, AcceptedBases) {
    for (const char* base : {"https://a.example", "https://a.example:8443", "http://127.0.0.1:1", "http://localhost:80",
                             "http://[::1]:9000", "http://127.1.2.3"}) {
        EXPECT_TRUE(isAcceptedCloudBase(base)) << base;
    }
    // A base is scheme, host and optional port, so even a lone trailing slash is refused. Port
    // 99999 is above 65535, and ::2 is not the loopback address.
    for (const char* base : {"https://", "https://a.example/", "https://a.example:99999", "http://example.org",
                             "http://[::2]", "https://a.example?x", "HTTPS://a.example", "https://a b"}) {
        EXPECT_FALSE(isAcceptedCloudBase(base)) << base;
    }
}

}  // namespace
}  // namespace tessarine
