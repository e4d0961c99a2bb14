#include "cloudcore/providers/standard_cloud_mutation_client.h"

#include "cloudcore/cloud_json_values.h"
#include "cloudcore/cloud_url.h"
#include "cloudcore/providers/cloud_mutation_frame.h"
#include "engine/crypto/hashes/sha256_digest.h"

namespace tessarine {
namespace {

constexpr const char* kGoogleFolderType = "application/vnd.google-apps.folder";
constexpr const char* kBoxLookupFields = "id,name,type,size,etag,file_version,sha1,content_modified_at,modified_at";
constexpr const char* kYandexFields = "path,name,type,size,revision,md5,modified";

// A Drive query literal: backslashes doubled, then apostrophes escaped.
std::string driveQueryLiteral(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        if (c == '\\' || c == '\'') escaped += '\\';
        escaped += c;
    }
    return escaped;
}

std::string doubledApostrophes(const std::string& text) {
    std::string escaped;
    for (const char c : text) {
        escaped += c;
        if (c == '\'') escaped += '\'';
    }
    return escaped;
}

// The first object of an array member, or nullptr when there is none or the
// array holds anything but objects.
const nlohmann::json* firstObjectOf(const nlohmann::json& object, const char* key) {
    const nlohmann::json* array = cloudJSONMember(object, key);
    if (!array || !array->is_array() || array->empty()) return nullptr;
    for (const nlohmann::json& element : *array) {
        if (!element.is_object()) return nullptr;
    }
    return &array->front();
}

}  // namespace

CloudProviderItem StandardCloudMutationClient::createFolder(const std::string& parentID, const std::string& name,
                                                            const std::string& creationIdentifier,
                                                            std::stop_token stop) const {
    switch (provider_) {
        case CloudProviderKind::googleDrive:
            return createGoogleDriveFolder(parentID, name, creationIdentifier, std::move(stop));
        case CloudProviderKind::oneDrive:
            return createOneDriveFolder(parentID, name, std::move(stop));
        case CloudProviderKind::box:
            return createBoxFolder(parentID, name, std::move(stop));
        case CloudProviderKind::yandexDisk:
            return createYandexDiskFolder(parentID, name, std::move(stop));
        case CloudProviderKind::dropbox:
            break;
    }
    throw CloudAccessError::invalidHTTPResponse();
}

std::optional<CloudProviderItem> StandardCloudMutationClient::findGoogleItem(
    const std::string& parentID, const std::string& name, const std::optional<std::string>& creationIdentifierDigest,
    std::stop_token stop) const {
    if (provider_ != CloudProviderKind::googleDrive) throw CloudAccessError::invalidHTTPResponse();
    // The parent and the digest are escaped like the name: a stored
    // identifier holding "'" must not change the query.
    std::string query = "'" + driveQueryLiteral(cloudProviderFolder(provider_, parentID)) + "' in parents";
    query += " and trashed=false and ";
    if (creationIdentifierDigest)
        query +=
            "appProperties has { key='tvmCreateID' and value='" + driveQueryLiteral(*creationIdentifierDigest) + "' }";
    else
        query += "name='" + driveQueryLiteral(name) + "'";
    const std::string url =
        cloudURL(endpoints().googleDriveAPI, "/drive/v3/files",
                 {{"q", query}, {"fields", std::string("files(") + kGoogleItemFields + ")"}, {"pageSize", "2"}});
    const CloudHTTPResult answer = authorized_->get(url, std::move(stop));
    cloudRequireStatus(answer.response, {200});
    const nlohmann::json listing = cloudJSONObjectBody(answer.body);
    const nlohmann::json* first = firstObjectOf(listing, "files");
    if (!first) return std::nullopt;
    return googleItem(*first);
}

std::optional<CloudProviderItem> StandardCloudMutationClient::findOneDriveChild(const std::string& parentID,
                                                                                const std::string& name,
                                                                                std::stop_token stop) const {
    if (provider_ != CloudProviderKind::oneDrive) throw CloudAccessError::invalidHTTPResponse();
    const std::string url = cloudURL(
        endpoints().microsoftGraph,
        "/v1.0/me/drive/items/" + cloudPathSegment(cloudProviderFolder(provider_, parentID)) + "/children",
        {{"$filter", "name eq '" + doubledApostrophes(name) + "'"}, {"$select", kOneDriveItemFields}, {"$top", "2"}});
    const CloudHTTPResult answer = authorized_->get(url, std::move(stop));
    cloudRequireStatus(answer.response, {200});
    const nlohmann::json listing = cloudJSONObjectBody(answer.body);
    const nlohmann::json* first = firstObjectOf(listing, "value");
    if (!first) return std::nullopt;
    return oneDriveItem(*first);
}

std::optional<CloudProviderItem> StandardCloudMutationClient::findBoxChild(const std::string& parentID,
                                                                           const std::string& name,
                                                                           std::stop_token stop) const {
    if (provider_ != CloudProviderKind::box) throw CloudAccessError::invalidHTTPResponse();
    const std::string url = cloudURL(
        endpoints().boxAPI, "/2.0/folders/" + cloudPathSegment(cloudProviderFolder(provider_, parentID)) + "/items",
        {{"limit", "1000"}, {"fields", kBoxLookupFields}});
    const CloudHTTPResult answer = authorized_->get(url, std::move(stop));
    cloudRequireStatus(answer.response, {200});
    const nlohmann::json listing = cloudJSONObjectBody(answer.body);
    const nlohmann::json* entries = cloudJSONMember(listing, "entries");
    if (!entries || !entries->is_array()) return std::nullopt;
    for (const nlohmann::json& entry : *entries) {
        if (cloudJSONStringMember(entry, "name") == name) return boxItem(entry);
    }
    return std::nullopt;
}

std::optional<CloudProviderItem> StandardCloudMutationClient::fetchYandexResource(const std::string& path,
                                                                                  std::stop_token stop) const {
    if (provider_ != CloudProviderKind::yandexDisk) throw CloudAccessError::invalidHTTPResponse();
    const std::string url =
        cloudURL(endpoints().yandexDiskAPI, "/v1/disk/resources", {{"path", path}, {"fields", kYandexFields}});
    const CloudHTTPResult answer = authorized_->send(url, "GET", std::nullopt, std::move(stop));
    if (answer.response.status == 404) return std::nullopt;
    cloudRequireStatus(answer.response, {200});
    return yandexItem(answer.body);
}

CloudProviderItem StandardCloudMutationClient::createGoogleDriveFolder(const std::string& parentID,
                                                                       const std::string& name,
                                                                       const std::string& creationIdentifier,
                                                                       std::stop_token stop) const {
    const std::string digest = sha256Hex(creationIdentifier);
    if (const std::optional<CloudProviderItem> tagged = findGoogleItem(parentID, name, digest, stop)) {
        if (tagged->isFolder && tagged->name == name) return *tagged;
        throw CloudAccessError::filenameCollision();
    }
    if (findGoogleItem(parentID, name, std::nullopt, stop)) throw CloudAccessError::filenameCollision();
    const nlohmann::json body = {{"name", name},
                                 {"mimeType", kGoogleFolderType},
                                 {"parents", {cloudProviderFolder(provider_, parentID)}},
                                 {"appProperties", {{"tvmCreateID", digest}}}};
    const std::string url = cloudURL(endpoints().googleDriveAPI, "/drive/v3/files", {{"fields", kGoogleItemFields}});
    const CloudHTTPResult answer =
        authorized_->sendJSON(url, "POST", std::nullopt, cloudJSONBytes(body), std::move(stop));
    cloudRequireStatus(answer.response, {200, 201});
    return googleItem(cloudJSONObjectBody(answer.body));
}

CloudProviderItem StandardCloudMutationClient::createOneDriveFolder(const std::string& parentID,
                                                                    const std::string& name,
                                                                    std::stop_token stop) const {
    const nlohmann::json body = {
        {"name", name}, {"folder", nlohmann::json::object()}, {"@microsoft.graph.conflictBehavior", "fail"}};
    const std::string url =
        cloudURL(endpoints().microsoftGraph,
                 "/v1.0/me/drive/items/" + cloudPathSegment(cloudProviderFolder(provider_, parentID)) + "/children");
    const CloudHTTPResult answer = authorized_->sendJSON(url, "POST", std::nullopt, cloudJSONBytes(body), stop);
    if (answer.response.status == 409) {
        std::optional<CloudProviderItem> existing = findOneDriveChild(parentID, name, std::move(stop));
        if (existing && existing->isFolder) return std::move(*existing);
    }
    cloudRequireStatus(answer.response, {201});
    return oneDriveItem(cloudJSONObjectBody(answer.body));
}

CloudProviderItem StandardCloudMutationClient::createBoxFolder(const std::string& parentID, const std::string& name,
                                                               std::stop_token stop) const {
    const nlohmann::json body = {{"name", name}, {"parent", {{"id", cloudProviderFolder(provider_, parentID)}}}};
    const std::string url = cloudURL(endpoints().boxAPI, "/2.0/folders");
    const CloudHTTPResult answer = authorized_->sendJSON(url, "POST", std::nullopt, cloudJSONBytes(body), stop);
    if (answer.response.status == 409) {
        std::optional<CloudProviderItem> existing = findBoxChild(parentID, name, std::move(stop));
        if (existing && existing->isFolder) return std::move(*existing);
    }
    cloudRequireStatus(answer.response, {201});
    return boxItem(cloudJSONObjectBody(answer.body));
}

CloudProviderItem StandardCloudMutationClient::createYandexDiskFolder(const std::string& parentID,
                                                                      const std::string& name,
                                                                      std::stop_token stop) const {
    const std::string path = yandexDiskPath(parentID, name);
    const std::string url = cloudURL(endpoints().yandexDiskAPI, "/v1/disk/resources", {{"path", path}});
    const CloudHTTPResult answer = authorized_->send(url, "PUT", std::nullopt, stop);
    cloudRequireStatus(answer.response, {201, 409});
    std::optional<CloudProviderItem> existing = fetchYandexResource(path, stop);
    if (existing && existing->isFolder) return std::move(*existing);
    if (answer.response.status == 409) throw CloudAccessError::filenameCollision();
    if (!answer.body.empty()) {
        try {
            return yandexItem(answer.body);
        } catch (const std::exception&) {
            // Yandex Disk answers a link, not the resource: ask for it once more.
        }
    }
    existing = fetchYandexResource(path, std::move(stop));
    if (!existing) throw CloudAccessError::invalidHTTPResponse();
    return std::move(*existing);
}

}  // namespace tessarine
