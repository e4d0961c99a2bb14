#pragma once

// The clean-quit snapshot: which storages to mount again at the next launch,
// each naming the saved password that opens it (never the password itself).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/values/uuid.h"

namespace tessarine {

// A storage file on a cloud drive in the form the snapshot stores it (the
// provider as its raw text). The volume manager's CloudObjectLocator is the
// same locator with the provider as a kind; distinct names keep the two
// definitions apart in one program.
struct RestoreCloudLocator {
    std::string provider;  // googleDrive, dropbox, oneDrive, box or yandexDisk
    std::string accountID;
    std::string fileID;
    std::string displayName;
    uint64_t size = 0;
    std::optional<std::string> revision;
    friend bool operator==(const RestoreCloudLocator&, const RestoreCloudLocator&) = default;
};
void to_json(nlohmann::json& json, const RestoreCloudLocator& locator);
// Throws nlohmann's errors, or std::invalid_argument for an unknown provider.
void from_json(const nlohmann::json& json, RestoreCloudLocator& locator);

struct MountedStorageRestoreRecord {
    enum class Kind { local, cloud };

    int64_t version = 1;
    Kind kind = Kind::local;
    Uuid passwordIdentifier;
    bool readOnly = false;
    std::optional<std::string> localPath;
    std::optional<RestoreCloudLocator> cloudLocator;
    std::optional<std::string> cloudItemIdentifier;
    friend bool operator==(const MountedStorageRestoreRecord&, const MountedStorageRestoreRecord&) = default;
};
void to_json(nlohmann::json& json, const MountedStorageRestoreRecord& record);
void from_json(const nlohmann::json& json, MountedStorageRestoreRecord& record);

class RestoreSnapshotStore {
public:
    static constexpr std::string_view service = "com.ombrix.tessarinemount.restore-on-launch";
    static constexpr std::string_view account = "clean-quit-snapshot";

    // The records that may be restored, in stored order; empty for anything
    // unusable. Never fails.
    static std::vector<MountedStorageRestoreRecord> load();
    // A non-empty list becomes the snapshot (JSON, keys sorted), replacing
    // the previous one; throws its encoding or keychain error. An empty list
    // deletes every item of the service and reports nothing.
    static void replace(const std::vector<MountedStorageRestoreRecord>& records);
};

}  // namespace tessarine
