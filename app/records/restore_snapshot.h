#pragma once

// The clean-quit snapshot: which storages to mount again at the next launch,
// each naming the saved password that opens it (never the password itself).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "engine/interface/values/uuid.h"

namespace tessarine {

// A storage file on a cloud drive, in its own JSON form. Kept here until the
// cloud layer that owns it exists.
struct CloudObjectLocator {
    std::string provider;  // googleDrive, dropbox, oneDrive, box or yandexDisk
    std::string accountID;
    std::string fileID;
    std::string displayName;
    uint64_t size = 0;
    std::optional<std::string> revision;
    friend bool operator==(const CloudObjectLocator&, const CloudObjectLocator&) = default;
};
void to_json(nlohmann::json& json, const CloudObjectLocator& locator);
// Throws nlohmann's errors, or std::invalid_argument for an unknown provider.
void from_json(const nlohmann::json& json, CloudObjectLocator& locator);

struct MountedStorageRestoreRecord {
    enum class Kind { local, cloud };

    int64_t version = 1;
    Kind kind = Kind::local;
    Uuid passwordIdentifier;
    bool readOnly = false;
    std::optional<std::string> localPath;
    std::optional<CloudObjectLocator> cloudLocator;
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
};

}  // namespace tessarine
