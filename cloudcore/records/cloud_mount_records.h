#pragma once

// The cloud mount records that the application and the file-system module
// exchange through the keychain, one JSON document per item whose account is
// the record's ID in upper-case UUID text. Readers answer only a version-1
// record naming the asked ID, and never delete what they refuse.

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/values/uuid.h"
#include "cloudcore/cloud_types.h"

namespace tessarine {

inline constexpr std::string_view kCloudMountService = "com.ombrix.tessarinemount.cloud-mount";
inline constexpr std::string_view kCloudVolumeService = "com.ombrix.tessarinemount.cloud-volume";
inline constexpr std::string_view kCloudMountFailureService = "com.ombrix.tessarinemount.cloud-mount-failure";

// One cloud object mount.
struct CloudMountDescriptor {
    int64_t version = 1;
    Uuid mountID;
    CloudObjectLocator locator;
    CloudDate createdAt = 0;
    friend bool operator==(const CloudMountDescriptor&, const CloudMountDescriptor&) = default;
};

// One cloud namespace volume (a whole cloud account): written by the
// application's cloud domain, read by the file-system module, removed with
// the volume.
struct CloudNamespaceDescriptor {
    int64_t version = 1;
    Uuid volumeID;
    CloudProviderKind provider = CloudProviderKind::googleDrive;
    std::string accountID;
    std::string displayName;
    friend bool operator==(const CloudNamespaceDescriptor&, const CloudNamespaceDescriptor&) = default;
};

// Why the file-system module could not serve a cloud mount; the raw value is the case name.
enum class CloudMountFailureCode {
    invalidPassword,
    cloudReadTimedOut,
    notAuthenticated,
    remoteObjectChanged,
    invalidRange,
    notAContainer,
    cancelled,
    provider,
    fileSystem,
};
std::string_view cloudMountFailureCodeRawValue(CloudMountFailureCode code) noexcept;
std::optional<CloudMountFailureCode> cloudMountFailureCodeFromRawValue(std::string_view raw) noexcept;

struct CloudMountFailureRecord {
    int64_t version = 1;
    Uuid mountID;
    CloudMountFailureCode code = CloudMountFailureCode::provider;
    std::string message;
    CloudDate createdAt = 0;
    friend bool operator==(const CloudMountFailureRecord&, const CloudMountFailureRecord&) = default;
};

// The JSON forms. Decoding throws RecordDecodingError for a missing key, a
// wrong type, a negative or fractional integer, a malformed UUID or a value
// outside its table; unknown keys are ignored and null optionals are absent.
nlohmann::json cloudMountDescriptorJSON(const CloudMountDescriptor& descriptor);
CloudMountDescriptor decodeCloudMountDescriptor(const nlohmann::json& json);
nlohmann::json cloudNamespaceDescriptorJSON(const CloudNamespaceDescriptor& descriptor);
CloudNamespaceDescriptor decodeCloudNamespaceDescriptor(const nlohmann::json& json);
nlohmann::json cloudMountFailureRecordJSON(const CloudMountFailureRecord& record);
CloudMountFailureRecord decodeCloudMountFailureRecord(const nlohmann::json& json);

// The readers: none for an absent, unreadable or undecodable item, another
// version or another ID. Blocking.
std::optional<CloudMountDescriptor> loadCloudMountDescriptor(const Uuid& mountID);
std::optional<CloudNamespaceDescriptor> loadCloudNamespaceDescriptor(const Uuid& volumeID);
std::optional<CloudMountFailureRecord> loadCloudMountFailureRecord(const Uuid& mountID);

// Written under the record's own ID, replacing an older item; throws
// KeychainError. Blocking.
void storeCloudMountDescriptor(const CloudMountDescriptor& descriptor);
void storeCloudMountFailureRecord(const CloudMountFailureRecord& record);
void storeCloudNamespaceDescriptor(const CloudNamespaceDescriptor& descriptor);

// Deletes every cloud mount descriptor whose account is not the text of a
// mount ID in `keeping` (an account that is no UUID goes too), one keychain
// call per lock. Never throws. Blocking.
void removeCloudMountDescriptors(const std::set<Uuid, UuidLess>& keeping);

}  // namespace tessarine
