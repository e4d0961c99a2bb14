/*
 * Maps one JSON object from a storage provider to a CloudProviderItem. Each parser starts with
 * namedItem, the one step that can reject the object, and then fills in kind, revisions, checksum
 * and date through the tolerant JSON readers. The field revision is set for files alone, while
 * metadataRevision is read for folders too.
 */
#include "cloudcore/cloud_item_parsers.h"

#include "cloudcore/cloud_json_values.h"

namespace tessarine {
namespace {

// The item with the id and name, or nothing when either is missing.
std::optional<CloudProviderItem> namedItem(const nlohmann::json& object, std::string_view idKey) {
    std::optional<std::string> id = cloudJSONStringMember(object, idKey);
    std::optional<std::string> name = cloudJSONStringMember(object, "name");
    if (!id || !name) return std::nullopt;
    CloudProviderItem item;
    // The ID is copied here before the next line moves it away; swapping the two would leave
    // folderID with a moved-from string.
    item.folderID = *id;
    item.id = std::move(*id);
    item.name = std::move(*name);
    // Accepts a number or a decimal string, so 1024 and "1024" both give 1024; a missing or
    // unusable size stays empty.
    item.size = cloudJSONUInt64Value(cloudJSONMember(object, "size"));
    return item;
}

}  // namespace

std::optional<CloudProviderItem> googleDriveItem(const nlohmann::json& object) {
    std::optional<CloudProviderItem> item = namedItem(object, "id");
    if (!item) return std::nullopt;
    // A missing mimeType compares unequal to the literal, so such an item counts as a file.
    item->isFolder = cloudJSONStringMember(object, "mimeType") == "application/vnd.google-apps.folder";
    // cloudJSONStringValue takes strings and numbers alike: 17 and "17" both become "17".
    item->metadataRevision = cloudJSONStringValue(cloudJSONMember(object, "version"));
    if (!item->isFolder) item->revision = item->metadataRevision;
    item->checksum = cloudJSONStringMember(object, "md5Checksum");
    item->modifiedAt = cloudISO8601Date(cloudJSONMember(object, "modifiedTime"));
    return item;
}

std::optional<CloudProviderItem> oneDriveItem(const nlohmann::json& object) {
    std::optional<CloudProviderItem> item = namedItem(object, "id");
    if (!item) return std::nullopt;
    // Presence alone decides: an empty object, or even null, under "folder" makes the item a
    // folder.
    item->isFolder = cloudJSONMember(object, "folder") != nullptr;
    item->metadataRevision = cloudJSONStringMember(object, "eTag");
    if (!item->isFolder) item->revision = item->metadataRevision;
    if (const nlohmann::json* file = cloudJSONObjectMember(object, "file")) {
        if (const nlohmann::json* hashes = cloudJSONObjectMember(*file, "hashes"))
            item->checksum = cloudJSONStringMember(*hashes, "sha1Hash");
    }
    if (const nlohmann::json* info = cloudJSONObjectMember(object, "fileSystemInfo"))
        item->modifiedAt = cloudISO8601Date(cloudJSONMember(*info, "lastModifiedDateTime"));
    // Also runs when the fileSystemInfo date was present but malformed, since parsing then left
    // modifiedAt empty.
    if (!item->modifiedAt) item->modifiedAt = cloudISO8601Date(cloudJSONMember(object, "lastModifiedDateTime"));
    return item;
}

std::optional<CloudProviderItem> boxItem(const nlohmann::json& object) {
    std::optional<CloudProviderItem> item = namedItem(object, "id");
    if (!item) return std::nullopt;
    item->isFolder = cloudJSONStringMember(object, "type") == "folder";
    if (!item->isFolder) {
        // Box keeps the two revisions apart: the file version's ID goes to revision, the etag to
        // metadataRevision.
        if (const nlohmann::json* version = cloudJSONObjectMember(object, "file_version"))
            item->revision = cloudJSONStringMember(*version, "id");
    }
    item->metadataRevision = cloudJSONStringValue(cloudJSONMember(object, "etag"));
    item->checksum = cloudJSONStringMember(object, "sha1");
    item->modifiedAt = cloudISO8601Date(cloudJSONMember(object, "content_modified_at"));
    if (!item->modifiedAt) item->modifiedAt = cloudISO8601Date(cloudJSONMember(object, "modified_at"));
    return item;
}

std::optional<CloudProviderItem> yandexDiskItem(const nlohmann::json& object) {
    std::optional<CloudProviderItem> item = namedItem(object, "path");
    if (!item) return std::nullopt;
    // Any type other than "dir", or none, is treated as a file.
    item->isFolder = cloudJSONStringMember(object, "type") == "dir";
    item->metadataRevision = cloudJSONStringValue(cloudJSONMember(object, "revision"));
    if (!item->isFolder) item->revision = item->metadataRevision;
    item->checksum = cloudJSONStringMember(object, "md5");
    item->modifiedAt = cloudISO8601Date(cloudJSONMember(object, "modified"));
    return item;
}

}  // namespace tessarine
