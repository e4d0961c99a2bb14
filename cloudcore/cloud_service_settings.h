#pragma once

// Where the cloud providers are and how this installation identifies itself
// to them: the shipped data file (<data dir>/tessarine/cloud-services.json,
// the first found through $XDG_DATA_DIRS) with the "CloudServices" object of
// the user's defaults overriding it key by key. Nothing is compiled in.

#include <filesystem>
#include <optional>
#include <string>

#include "cloudcore/cloud_types.h"
#include "platform/defaults/user_defaults.h"

namespace tessarine {

// Each base is "scheme://host[:port]": https, or http to a loopback address.
struct CloudServiceEndpoints {
    std::string googleDriveAPI;
    std::string googleDriveUpload;
    std::string googleOAuth;
    std::string microsoftGraph;
    std::string microsoftIdentity;
    std::string boxAPI;
    std::string boxUpload;
    std::string yandexDiskAPI;
    std::string dropboxAPI;
    std::string dropboxContent;
    // Where the user's browser signs in.
    std::string dropboxWeb;
    std::string boxAccount;
    std::string yandexOAuth;
    std::string googleAccounts;
    friend bool operator==(const CloudServiceEndpoints&, const CloudServiceEndpoints&) = default;
};

struct CloudServiceSettings {
    CloudServiceEndpoints endpoints;
    CloudServiceConfiguration configuration;
    // Sent with Google token requests only when set ("GoogleClientSecret",
    // empty by default): Google asks one of some desktop clients.
    std::string googleClientSecret;
    // Certificates trusted beside the system's ("ExtraCAFile").
    std::optional<std::filesystem::path> extraCAFile;
};

inline constexpr const char* kCloudServicesDefaultsKey = "CloudServices";
inline constexpr const char* kCloudServicesDataFile = "tessarine/cloud-services.json";

// Throws CloudAccessError::operationFailed naming the key that is missing or
// refused, or the data file that is missing or unreadable.
CloudServiceSettings loadCloudServiceSettings(const UserDefaults& defaults = UserDefaults::standard());

// Whether the text is a base the settings accept.
bool isAcceptedCloudBase(const std::string& base);

}  // namespace tessarine
