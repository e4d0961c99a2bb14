#include "cloudcore/cloud_json_values.h"
#include "cloudcore/cloud_url.h"
#include "cloudcore/providers/cloud_mutation_frame.h"
#include "cloudcore/providers/standard_cloud_mutation_client.h"

namespace tessarine {
namespace {

constexpr const char* kBoxChangeFields = "id,name,type,size,etag,file_version,sha1,modified_at";

const char* boxKind(const CloudItemReference& item) { return item.isFolder ? "folders" : "files"; }

// What a delete answered: 404 is already done.
void requireDeleted(const CloudHTTPResponse& response, std::initializer_list<int> accepted) {
    if (response.status != 404) cloudRequireStatus(response, accepted);
}

}  // namespace

CloudProviderItem StandardCloudMutationClient::moveItem(const CloudItemReference& item,
                                                        const std::optional<std::string>& destinationParentID,
                                                        const std::optional<std::string>& newName,
                                                        std::stop_token stop) const {
    nlohmann::json body = nlohmann::json::object();
    if (newName) body["name"] = *newName;
    switch (provider_) {
        case CloudProviderKind::googleDrive: {
            verifyGoogleRevision(item, stop);
            CloudFormItems query = {{"fields", kGoogleItemFields}};
            if (destinationParentID) {
                const std::string added = cloudProviderFolder(provider_, *destinationParentID);
                const std::string removed = cloudProviderFolder(provider_, item.parentID);
                if (added != removed) {
                    query.emplace_back("addParents", added);
                    query.emplace_back("removeParents", removed);
                }
            }
            const std::string url =
                cloudURL(endpoints().googleDriveAPI, "/drive/v3/files/" + cloudPathSegment(item.id), query);
            const CloudHTTPResult answer =
                authorized_->sendJSON(url, "PATCH", std::nullopt, cloudJSONBytes(body), std::move(stop));
            cloudRequireStatus(answer.response, {200});
            return googleItem(cloudJSONObjectBody(answer.body));
        }
        case CloudProviderKind::oneDrive: {
            if (destinationParentID)
                body["parentReference"] = {{"id", cloudProviderFolder(provider_, *destinationParentID)}};
            const std::string url =
                cloudURL(endpoints().microsoftGraph, "/v1.0/me/drive/items/" + cloudPathSegment(item.id));
            const CloudHTTPResult answer =
                authorized_->sendJSON(url, "PATCH", item.metadataRevision, cloudJSONBytes(body), std::move(stop));
            cloudRequireStatus(answer.response, {200});
            return oneDriveItem(cloudJSONObjectBody(answer.body));
        }
        case CloudProviderKind::box: {
            if (destinationParentID) body["parent"] = {{"id", cloudProviderFolder(provider_, *destinationParentID)}};
            const std::string url =
                cloudURL(endpoints().boxAPI, std::string("/2.0/") + boxKind(item) + "/" + cloudPathSegment(item.id),
                         {{"fields", kBoxChangeFields}});
            const CloudHTTPResult answer =
                authorized_->sendJSON(url, "PUT", item.metadataRevision, cloudJSONBytes(body), std::move(stop));
            cloudRequireStatus(answer.response, {200});
            return boxItem(cloudJSONObjectBody(answer.body));
        }
        case CloudProviderKind::yandexDisk: {
            verifyYandexRevision(item, stop);
            const std::string target =
                yandexDiskPath(destinationParentID.value_or(item.parentID), newName.value_or(item.name));
            const std::string url = cloudURL(endpoints().yandexDiskAPI, "/v1/disk/resources/move",
                                             {{"from", item.id}, {"path", target}, {"overwrite", "false"}});
            waitForYandexOperation(authorized_->send(url, "POST", std::nullopt, stop), stop);
            std::optional<CloudProviderItem> moved = fetchYandexResource(target, std::move(stop));
            if (!moved) throw CloudAccessError::invalidHTTPResponse();
            return std::move(*moved);
        }
        case CloudProviderKind::dropbox:
            break;
    }
    throw CloudAccessError::invalidHTTPResponse();
}

void StandardCloudMutationClient::deleteItem(const CloudItemReference& item, std::stop_token stop) const {
    switch (provider_) {
        case CloudProviderKind::googleDrive: {
            verifyGoogleRevision(item, stop);
            const std::string url = cloudURL(endpoints().googleDriveAPI, "/drive/v3/files/" + cloudPathSegment(item.id),
                                             {{"fields", "id,trashed"}});
            const nlohmann::json body = {{"trashed", true}};
            requireDeleted(
                authorized_->sendJSON(url, "PATCH", std::nullopt, cloudJSONBytes(body), std::move(stop)).response,
                {200, 202, 204});
            return;
        }
        case CloudProviderKind::oneDrive: {
            const std::string url =
                cloudURL(endpoints().microsoftGraph, "/v1.0/me/drive/items/" + cloudPathSegment(item.id));
            requireDeleted(authorized_->send(url, "DELETE", item.metadataRevision, std::move(stop)).response,
                           {200, 202, 204});
            return;
        }
        case CloudProviderKind::box: {
            const std::string url =
                cloudURL(endpoints().boxAPI, std::string("/2.0/") + boxKind(item) + "/" + cloudPathSegment(item.id));
            requireDeleted(authorized_->send(url, "DELETE", item.metadataRevision, std::move(stop)).response,
                           {200, 202, 204});
            return;
        }
        case CloudProviderKind::yandexDisk: {
            verifyYandexRevision(item, stop);
            const std::string url = cloudURL(endpoints().yandexDiskAPI, "/v1/disk/resources",
                                             {{"path", item.id}, {"permanently", "false"}});
            const CloudHTTPResult answer = authorized_->send(url, "DELETE", std::nullopt, stop);
            if (answer.response.status == 202) return waitForYandexOperation(answer, std::move(stop));
            requireDeleted(answer.response, {200, 204});
            return;
        }
        case CloudProviderKind::dropbox:
            break;
    }
    throw CloudAccessError::invalidHTTPResponse();
}

void StandardCloudMutationClient::verifyGoogleRevision(const CloudItemReference& item, std::stop_token stop) const {
    if (!item.metadataRevision) return;
    const CloudHTTPResult answer =
        authorized_->get(cloudURL(endpoints().googleDriveAPI, "/drive/v3/files/" + cloudPathSegment(item.id),
                                  {{"fields", "version,trashed"}}),
                         std::move(stop));
    if (answer.response.status == 404) throw CloudAccessError::noSuchItem();
    cloudRequireStatus(answer.response, {200});
    const nlohmann::json object = cloudJSONObjectBody(answer.body);
    const nlohmann::json* trashed = cloudJSONMember(object, "trashed");
    if (trashed && trashed->is_boolean() && trashed->get<bool>()) throw CloudAccessError::noSuchItem();
    if (cloudJSONStringValue(cloudJSONMember(object, "version")) != item.metadataRevision)
        throw CloudAccessError::remoteObjectChanged();
}

void StandardCloudMutationClient::verifyYandexRevision(const CloudItemReference& item, std::stop_token stop) const {
    if (!item.metadataRevision) return;
    const std::optional<CloudProviderItem> found = fetchYandexResource(item.id, std::move(stop));
    if (!found) throw CloudAccessError::noSuchItem();
    if (found->metadataRevision != item.metadataRevision) throw CloudAccessError::remoteObjectChanged();
}

}  // namespace tessarine
