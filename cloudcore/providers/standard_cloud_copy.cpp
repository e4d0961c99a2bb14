#include "cloudcore/cloud_json_values.h"
#include "cloudcore/cloud_url.h"
#include "cloudcore/providers/cloud_mutation_frame.h"
#include "cloudcore/providers/standard_cloud_mutation_client.h"

namespace tessarine {
namespace {

constexpr const char* kGoogleCopyReplaceRefusal =
    "Replacing an existing Google Drive item is not supported by server copy.";
constexpr const char* kBoxCopyFields = "id,name,type,size,etag,file_version,sha1,modified_at";

const char* conflictBehaviour(CloudConflictPolicy policy) {
    return policy == CloudConflictPolicy::replace ? "replace" : "fail";
}

}  // namespace

CloudProviderItem StandardCloudMutationClient::copyItem(const CloudItemReference& item,
                                                        const std::string& destinationParentID, const std::string& name,
                                                        CloudConflictPolicy conflictPolicy,
                                                        std::stop_token stop) const {
    const std::string destination = cloudProviderFolder(provider_, destinationParentID);
    switch (provider_) {
        case CloudProviderKind::googleDrive: {
            if (const std::optional<CloudProviderItem> namesake =
                    findGoogleItem(destinationParentID, name, std::nullopt, stop)) {
                if (conflictPolicy == CloudConflictPolicy::fail || namesake->isFolder || item.isFolder)
                    throw CloudAccessError::filenameCollision();
                throw CloudAccessError::operationFailed(kGoogleCopyReplaceRefusal);
            }
            const std::string url =
                cloudURL(endpoints().googleDriveAPI, "/drive/v3/files/" + cloudPathSegment(item.id) + "/copy",
                         {{"fields", kGoogleItemFields}});
            const nlohmann::json body = {{"name", name}, {"parents", {destination}}};
            const CloudHTTPResult answer =
                authorized_->sendJSON(url, "POST", std::nullopt, cloudJSONBytes(body), std::move(stop));
            cloudRequireStatus(answer.response, {200});
            return googleItem(cloudJSONObjectBody(answer.body));
        }
        case CloudProviderKind::oneDrive: {
            const std::string drive = oneDriveDriveID(stop);
            const std::string url =
                cloudURL(endpoints().microsoftGraph, "/v1.0/me/drive/items/" + cloudPathSegment(item.id) + "/copy",
                         {{"@microsoft.graph.conflictBehavior", conflictBehaviour(conflictPolicy)}});
            const nlohmann::json body = {{"name", name},
                                         {"parentReference", {{"driveId", drive}, {"id", destination}}}};
            const CloudHTTPResult answer = authorized_->sendJSON(url, "POST", std::nullopt, cloudJSONBytes(body), stop);
            if (answer.response.status == 202) {
                const std::optional<std::string> monitor = answer.response.header("Location");
                if (!monitor) throw CloudAccessError::invalidHTTPResponse();
                waitForOneDriveMonitor(*monitor, stop);
                std::optional<CloudProviderItem> copy = findOneDriveChild(destinationParentID, name, std::move(stop));
                if (!copy) throw CloudAccessError::invalidHTTPResponse();
                return std::move(*copy);
            }
            cloudRequireStatus(answer.response, {200, 201});
            return oneDriveItem(cloudJSONObjectBody(answer.body));
        }
        case CloudProviderKind::box: {
            const std::string url = cloudURL(endpoints().boxAPI,
                                             std::string("/2.0/") + (item.isFolder ? "folders" : "files") + "/" +
                                                 cloudPathSegment(item.id) + "/copy",
                                             {{"fields", kBoxCopyFields}});
            const nlohmann::json body = {{"name", name}, {"parent", {{"id", destination}}}};
            const CloudHTTPResult answer =
                authorized_->sendJSON(url, "POST", std::nullopt, cloudJSONBytes(body), std::move(stop));
            cloudRequireStatus(answer.response, {201});
            return boxItem(cloudJSONObjectBody(answer.body));
        }
        case CloudProviderKind::yandexDisk: {
            const std::string target = yandexDiskPath(destinationParentID, name);
            const std::string url =
                cloudURL(endpoints().yandexDiskAPI, "/v1/disk/resources/copy",
                         {{"from", item.id},
                          {"path", target},
                          {"overwrite", conflictPolicy == CloudConflictPolicy::replace ? "true" : "false"}});
            waitForYandexOperation(authorized_->send(url, "POST", std::nullopt, stop), stop);
            std::optional<CloudProviderItem> copy = fetchYandexResource(target, std::move(stop));
            if (!copy) throw CloudAccessError::invalidHTTPResponse();
            return std::move(*copy);
        }
        case CloudProviderKind::dropbox:
            break;
    }
    throw CloudAccessError::invalidHTTPResponse();
}

std::string StandardCloudMutationClient::oneDriveDriveID(std::stop_token stop) const {
    const CloudHTTPResult answer =
        authorized_->get(cloudURL(endpoints().microsoftGraph, "/v1.0/me/drive", {{"$select", "id"}}), std::move(stop));
    cloudRequireStatus(answer.response, {200});
    std::optional<std::string> id = cloudJSONStringMember(cloudJSONObjectBody(answer.body), "id");
    if (!id || id->empty()) throw CloudAccessError::invalidHTTPResponse();
    return std::move(*id);
}

}  // namespace tessarine
