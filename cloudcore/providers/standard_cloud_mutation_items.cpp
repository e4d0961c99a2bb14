#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_json_values.h"
#include "cloudcore/providers/standard_cloud_mutation_client.h"

namespace tessarine {
namespace {

// The item with its identifier as id and folder ID, the name and the size.
CloudProviderItem identifiedItem(std::string id, const nlohmann::json& object) {
    CloudProviderItem item;
    item.folderID = id;
    item.id = std::move(id);
    item.name = cloudJSONStringMember(object, "name").value_or("");
    item.size = cloudJSONUInt64Value(cloudJSONMember(object, "size"));
    return item;
}

std::string lastPathComponent(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    const size_t slash = path.rfind('/');
    return slash == std::string::npos || path.size() == 1 ? path : path.substr(slash + 1);
}

}  // namespace

CloudProviderItem StandardCloudMutationClient::googleItem(const nlohmann::json& object) {
    CloudProviderItem item = identifiedItem(cloudJSONStringMember(object, "id").value_or(""), object);
    item.isFolder = cloudJSONStringMember(object, "mimeType") == "application/vnd.google-apps.folder";
    item.metadataRevision = cloudJSONStringValue(cloudJSONMember(object, "version"));
    if (!item.isFolder) item.revision = item.metadataRevision;
    item.checksum = cloudJSONStringMember(object, "md5Checksum");
    item.modifiedAt = cloudISO8601Date(cloudJSONMember(object, "modifiedTime"));
    return item;
}

CloudProviderItem StandardCloudMutationClient::oneDriveItem(const nlohmann::json& object) {
    CloudProviderItem item = identifiedItem(cloudJSONStringMember(object, "id").value_or(""), object);
    item.isFolder = cloudJSONMember(object, "folder") != nullptr;
    item.revision = item.metadataRevision = cloudJSONStringMember(object, "eTag");
    if (const nlohmann::json* file = cloudJSONObjectMember(object, "file")) {
        if (const nlohmann::json* hashes = cloudJSONObjectMember(*file, "hashes"))
            item.checksum = cloudJSONStringMember(*hashes, "sha1Hash");
    }
    if (const nlohmann::json* info = cloudJSONObjectMember(object, "fileSystemInfo"))
        item.modifiedAt = cloudISO8601Date(cloudJSONMember(*info, "lastModifiedDateTime"));
    if (!item.modifiedAt) item.modifiedAt = cloudISO8601Date(cloudJSONMember(object, "lastModifiedDateTime"));
    return item;
}

CloudProviderItem StandardCloudMutationClient::boxItem(const nlohmann::json& object) {
    CloudProviderItem item = identifiedItem(cloudJSONStringMember(object, "id").value_or(""), object);
    item.isFolder = cloudJSONStringMember(object, "type") == "folder";
    if (!item.isFolder) {
        if (const nlohmann::json* version = cloudJSONObjectMember(object, "file_version"))
            item.revision = cloudJSONStringMember(*version, "id");
    }
    item.metadataRevision = cloudJSONStringValue(cloudJSONMember(object, "etag"));
    item.checksum = cloudJSONStringMember(object, "sha1");
    item.modifiedAt = cloudISO8601Date(cloudJSONMember(object, "content_modified_at"));
    if (!item.modifiedAt) item.modifiedAt = cloudISO8601Date(cloudJSONMember(object, "modified_at"));
    return item;
}

CloudProviderItem StandardCloudMutationClient::yandexItem(const CloudBytes& body) {
    const nlohmann::json object = cloudJSONBody(body);
    std::optional<std::string> path = cloudJSONStringMember(object, "path");
    if (!path) throw CloudAccessError::invalidHTTPResponse();
    CloudProviderItem item = identifiedItem(*path, object);
    if (!cloudJSONStringMember(object, "name")) item.name = lastPathComponent(*path);
    item.isFolder = cloudJSONStringMember(object, "type") == "dir";
    item.metadataRevision = cloudJSONStringValue(cloudJSONMember(object, "revision"));
    if (!item.isFolder) item.revision = item.metadataRevision;
    item.checksum = cloudJSONStringMember(object, "md5");
    item.modifiedAt = cloudISO8601Date(cloudJSONMember(object, "modified"));
    return item;
}

}  // namespace tessarine
