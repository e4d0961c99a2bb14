#pragma once

// The values every part of the cloud layer exchanges: which drive, which
// account, which file, which credential, what a listing returns. Plain values:
// nothing here validates or normalises (empty strings are kept as they are).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tessarine {

// Dates of the cloud layer are seconds since 2001-01-01T00:00:00Z, the form
// its stored JSON records carry (Unix time − kCloudReferenceDateOffset).
using CloudDate = double;
inline constexpr double kCloudReferenceDateOffset = 978307200.0;

enum class CloudProviderKind { googleDrive, dropbox, oneDrive, box, yandexDisk };

inline constexpr std::array<CloudProviderKind, 5> kAllCloudProviders = {
    CloudProviderKind::googleDrive, CloudProviderKind::dropbox, CloudProviderKind::oneDrive, CloudProviderKind::box,
    CloudProviderKind::yandexDisk};

// The stable identifier ("googleDrive"): the JSON form and the provider part
// of per-provider record keys.
std::string_view cloudProviderRawValue(CloudProviderKind provider) noexcept;
// The provider of exactly one of the five raw values (case-sensitive).
std::optional<CloudProviderKind> cloudProviderFromRawValue(std::string_view raw) noexcept;
std::string_view cloudProviderDisplayName(CloudProviderKind provider) noexcept;
// Whether the provider keeps a content modification date given with an upload.
bool cloudProviderPreservesContentModificationDateOnUpload(CloudProviderKind provider) noexcept;

// One cloud file selected for mounting, with its size and revision then.
struct CloudObjectLocator {
    CloudProviderKind provider = CloudProviderKind::googleDrive;
    std::string accountID;
    std::string fileID;
    std::string displayName;
    uint64_t size = 0;
    std::optional<std::string> revision = std::nullopt;
    friend bool operator==(const CloudObjectLocator&, const CloudObjectLocator&) = default;
};

// The OAuth credential of one account. No text form: it is a secret.
struct CloudOAuthCredential {
    std::string accessToken;
    std::optional<std::string> refreshToken;
    std::optional<CloudDate> expiresAt;

    // A non-empty token that expires (if at all) more than `leeway` seconds after `at`.
    bool hasUsableAccessToken(CloudDate at, double leeway) const noexcept {
        return !accessToken.empty() && (!expiresAt || *expiresAt > at + leeway);
    }
    friend bool operator==(const CloudOAuthCredential&, const CloudOAuthCredential&) = default;
};

// The signed-in account of one provider.
struct CloudAccountRecord {
    CloudProviderKind provider = CloudProviderKind::googleDrive;
    std::string accountID;
    std::string displayName;
    std::optional<std::string> email;
    friend bool operator==(const CloudAccountRecord&, const CloudAccountRecord&) = default;
};

// One entry of a folder listing, or the item a namespace change produced.
struct CloudProviderItem {
    std::string id;
    std::string name;
    // What a listing of this item as a folder is asked with: the id, or the
    // path for Dropbox.
    std::string folderID;
    bool isFolder = false;
    std::optional<uint64_t> size;
    std::optional<std::string> revision;
    std::optional<std::string> metadataRevision;
    std::optional<std::string> checksum;
    std::optional<CloudDate> modifiedAt;
    friend bool operator==(const CloudProviderItem&, const CloudProviderItem&) = default;
};

// An existing item named by a copy, move or delete request.
struct CloudItemReference {
    std::string id;
    std::string parentID;
    std::string name;
    bool isFolder = false;
    std::optional<uint64_t> size;
    std::optional<std::string> revision;
    std::optional<std::string> metadataRevision;
    friend bool operator==(const CloudItemReference&, const CloudItemReference&) = default;
};

// One page of a listing; the cursor asks for the next page, none at the end.
struct CloudProviderItemPage {
    std::vector<CloudProviderItem> items;
    std::optional<std::string> cursor;
    friend bool operator==(const CloudProviderItemPage&, const CloudProviderItemPage&) = default;
};

// What an upload or copy does when the destination holds that name.
enum class CloudConflictPolicy { fail, replace };

// The per-installation OAuth settings; the processes that build clients supply them.
struct CloudServiceConfiguration {
    std::string dropboxAppKey;
    std::string googleClientID;
    std::string oneDriveClientID;
    std::string boxClientID;
    std::string yandexClientID;
    std::string boxTokenProxyURL;
    std::string yandexTokenProxyURL;
    std::string oneDriveScope;

    // The provider's client identifier; Dropbox's is its app key.
    const std::string& clientID(CloudProviderKind provider) const noexcept;
    friend bool operator==(const CloudServiceConfiguration&, const CloudServiceConfiguration&) = default;
};

}  // namespace tessarine
