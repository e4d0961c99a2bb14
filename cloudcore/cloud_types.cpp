/*
 * Maps each provider to its stored identifier, its display name, its upload behaviour and its
 * client identifier. The switches list every enumerator without a default, so a compiler can warn
 * when a new provider is not handled.
 */
#include "cloudcore/cloud_types.h"

namespace tessarine {

std::string_view cloudProviderRawValue(CloudProviderKind provider) noexcept {
    switch (provider) {
        case CloudProviderKind::googleDrive:
            return "googleDrive";
        case CloudProviderKind::dropbox:
            return "dropbox";
        case CloudProviderKind::oneDrive:
            return "oneDrive";
        case CloudProviderKind::box:
            return "box";
        case CloudProviderKind::yandexDisk:
            return "yandexDisk";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "";
}

std::optional<CloudProviderKind> cloudProviderFromRawValue(std::string_view raw) noexcept {
    // Searches through the forward mapping, so the two directions cannot disagree. A provider
    // missing from kAllCloudProviders would not be recognised; an empty text matches none.
    for (CloudProviderKind provider : kAllCloudProviders) {
        if (cloudProviderRawValue(provider) == raw) return provider;
    }
    return std::nullopt;
}

std::string_view cloudProviderDisplayName(CloudProviderKind provider) noexcept {
    switch (provider) {
        case CloudProviderKind::googleDrive:
            return "Google Drive";
        case CloudProviderKind::dropbox:
            return "Dropbox";
        case CloudProviderKind::oneDrive:
            return "OneDrive";
        case CloudProviderKind::box:
            return "Box";
        case CloudProviderKind::yandexDisk:
            return "Yandex Disk";
    }
    return "";
}

bool cloudProviderPreservesContentModificationDateOnUpload(CloudProviderKind provider) noexcept {
    // A newly added provider counts as keeping the date until it is excluded here.
    return provider != CloudProviderKind::yandexDisk;
}

const std::string& CloudServiceConfiguration::clientID(CloudProviderKind provider) const noexcept {
    switch (provider) {
        case CloudProviderKind::googleDrive:
            return googleClientID;
        case CloudProviderKind::dropbox:
            return dropboxAppKey;
        case CloudProviderKind::oneDrive:
            return oneDriveClientID;
        case CloudProviderKind::box:
            return boxClientID;
        case CloudProviderKind::yandexDisk:
            return yandexClientID;
    }
    // The function returns a reference into this configuration, so even an out-of-range value
    // needs an existing string; the result must not outlive the configuration.
    return googleClientID;
}

}  // namespace tessarine
