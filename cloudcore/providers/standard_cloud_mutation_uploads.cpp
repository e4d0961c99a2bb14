#include "cloudcore/cloud_json_values.h"
#include "cloudcore/cloud_url.h"
#include "cloudcore/providers/cloud_file_digests.h"
#include "cloudcore/providers/cloud_mutation_frame.h"
#include "cloudcore/providers/cloud_upload_progress.h"
#include "cloudcore/providers/standard_cloud_mutation_client.h"
#include "engine/crypto/hashes/sha256_digest.h"

namespace tessarine {
namespace {

constexpr const char* kGoogleReplaceRefusal =
    "Replacing an existing Google Drive item is not supported by this upload path.";

}  // namespace

CloudProviderItem StandardCloudMutationClient::uploadFile(const std::filesystem::path& contents,
                                                          const std::string& parentID, const std::string& name,
                                                          CloudConflictPolicy conflictPolicy,
                                                          const std::string& creationIdentifier,
                                                          const std::optional<CloudDate>& contentModificationDate,
                                                          const CloudProgress& progress, std::stop_token stop) const {
    const uint64_t size = cloudFileSize(contents);
    CloudUploadCounts counts(progress);
    counts.setTotal(size);
    switch (provider_) {
        case CloudProviderKind::googleDrive:
            return uploadGoogleDriveFile(contents, size, parentID, name, conflictPolicy, creationIdentifier,
                                         contentModificationDate, counts, std::move(stop));
        case CloudProviderKind::yandexDisk:
            return uploadYandexDiskFile(contents, size, parentID, name, conflictPolicy, counts, std::move(stop));
        case CloudProviderKind::oneDrive:
            return uploadOneDriveFile(contents, size, parentID, name, conflictPolicy, contentModificationDate, counts,
                                      std::move(stop));
        case CloudProviderKind::box:
            return uploadBoxFile(contents, size, parentID, name, conflictPolicy, contentModificationDate, counts,
                                 std::move(stop));
        case CloudProviderKind::dropbox:
            break;
    }
    throw CloudAccessError::invalidHTTPResponse();
}

CloudHTTPResult StandardCloudMutationClient::sendContent(CloudHTTPRequest request,
                                                         const std::filesystem::path& contents, uint64_t size,
                                                         CloudUploadCounts& counts, std::stop_token stop) const {
    request.timeout = CloudAuthorizedRequester::kRequestTimeout;
    const CloudProgress report = [&counts, size](int64_t sent, int64_t expected) {
        reportUploadProgress(sent, expected, counts, size);
    };
    CloudHTTPResult answer = http_->upload(request, contents, report, std::move(stop));
    // What the server took is the file only if the file kept its size.
    if (cloudFileSize(contents) != size) throw CloudAccessError::invalidHTTPResponse();
    return answer;
}

CloudProviderItem StandardCloudMutationClient::uploadGoogleDriveFile(
    const std::filesystem::path& contents, uint64_t size, const std::string& parentID, const std::string& name,
    CloudConflictPolicy conflictPolicy, const std::string& creationIdentifier,
    const std::optional<CloudDate>& contentModificationDate, CloudUploadCounts& counts, std::stop_token stop) const {
    const std::string digest = sha256Hex(creationIdentifier);
    if (const std::optional<CloudProviderItem> tagged = findGoogleItem(parentID, name, digest, stop)) {
        if (tagged->isFolder || tagged->name != name || tagged->size != size)
            throw CloudAccessError::filenameCollision();
        counts.complete();
        return *tagged;
    }
    if (findGoogleItem(parentID, name, std::nullopt, stop)) {
        if (conflictPolicy == CloudConflictPolicy::replace)
            throw CloudAccessError::operationFailed(kGoogleReplaceRefusal);
        throw CloudAccessError::filenameCollision();
    }

    nlohmann::json metadata = {{"name", name},
                               {"parents", {cloudProviderFolder(provider_, parentID)}},
                               {"appProperties", {{"tvmCreateID", digest}}}};
    if (contentModificationDate) metadata["modifiedTime"] = cloudDateText(*contentModificationDate);
    const std::string text = metadata.dump();
    const std::string url = cloudURL(endpoints().googleDriveUpload, "/upload/drive/v3/files",
                                     {{"uploadType", "resumable"}, {"fields", kGoogleItemFields}});
    const CloudHTTPResult session =
        authorized_->startResumableUpload(url, size, CloudBytes(text.begin(), text.end()), stop);
    cloudRequireStatus(session.response, {200});
    // The session address authorises itself: it is a credential, sent
    // without the token and never logged.
    const std::optional<std::string> location = session.response.header("Location");
    if (!location || !cloudURLOrigin(*location)) throw CloudAccessError::invalidHTTPResponse();

    CloudHTTPRequest put;
    put.method = "PUT";
    put.url = *location;
    put.headers = {{"Content-Type", "application/octet-stream"}, {"Content-Length", std::to_string(size)}};
    const CloudHTTPResult answer = sendContent(std::move(put), contents, size, counts, std::move(stop));
    cloudRequireStatus(answer.response, {200, 201});
    CloudProviderItem item = cloudSameSizeAs(googleItem(cloudJSONObjectBody(answer.body)), size);
    counts.complete();
    return item;
}

CloudProviderItem StandardCloudMutationClient::uploadYandexDiskFile(
    const std::filesystem::path& contents, uint64_t size, const std::string& parentID, const std::string& name,
    CloudConflictPolicy conflictPolicy, CloudUploadCounts& counts, std::stop_token stop) const {
    const std::string path = yandexDiskPath(parentID, name);
    if (const std::optional<CloudProviderItem> existing = fetchYandexResource(path, stop)) {
        if (!existing->isFolder && existing->size == size && existing->checksum && !existing->checksum->empty() &&
            cloudEqualsIgnoringCase(cloudMD5Hex(contents), *existing->checksum)) {
            counts.complete();
            return *existing;
        }
        if (conflictPolicy == CloudConflictPolicy::fail) throw CloudAccessError::filenameCollision();
    }

    const std::string url =
        cloudURL(endpoints().yandexDiskAPI, "/v1/disk/resources/upload",
                 {{"path", path}, {"overwrite", conflictPolicy == CloudConflictPolicy::replace ? "true" : "false"}});
    const CloudHTTPResult link = authorized_->send(url, "GET", std::nullopt, stop);
    cloudRequireStatus(link.response, {200});
    const nlohmann::json object = cloudJSONObjectBody(link.body);
    // The link is a credential like the Google session address.
    const std::optional<std::string> href = cloudJSONStringMember(object, "href");
    if (!href || !cloudURLOrigin(*href)) throw CloudAccessError::invalidHTTPResponse();

    CloudHTTPRequest put;
    put.method = cloudJSONStringMember(object, "method").value_or("PUT");
    put.url = *href;
    const CloudHTTPResult answer = sendContent(std::move(put), contents, size, counts, stop);
    cloudRequireStatus(answer.response, {201, 202});

    std::optional<CloudProviderItem> stored = fetchYandexResource(path, std::move(stop));
    if (!stored) throw CloudAccessError::invalidHTTPResponse();
    CloudProviderItem item = cloudSameSizeAs(std::move(*stored), size);
    counts.complete();
    return item;
}

}  // namespace tessarine
