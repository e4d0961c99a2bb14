#include <cctype>
#include <string_view>

#include "cloudcore/cloud_json_values.h"
#include "cloudcore/cloud_url.h"
#include "cloudcore/providers/cloud_chunked_upload.h"
#include "cloudcore/providers/cloud_file_digests.h"
#include "cloudcore/providers/cloud_mutation_frame.h"
#include "cloudcore/providers/cloud_upload_progress.h"
#include "cloudcore/providers/standard_cloud_mutation_client.h"

namespace tessarine {
namespace {

// Up to this size a file goes in one PUT; larger ones in session chunks of it.
constexpr uint64_t kOneDriveSimpleUploadLimit = 10485760;

// The name inside a "parent:/name:" path: "/", ":", "#", "?" and "%" would
// end or split it, so they are encoded with everything outside the
// unreserved and sub-delimiter characters and "@".
std::string oneDriveNameInPath(const std::string& name) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string encoded;
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (std::isalnum(byte) || std::string_view("!$&'()*+,-.;=@_~").find(c) != std::string_view::npos) {
            encoded += c;
        } else {
            encoded += '%';
            encoded += kDigits[byte >> 4];
            encoded += kDigits[byte & 15];
        }
    }
    return encoded.empty() ? name : encoded;
}

const char* conflictWord(CloudConflictPolicy policy) {
    return policy == CloudConflictPolicy::replace ? "replace" : "fail";
}

}  // namespace

CloudProviderItem StandardCloudMutationClient::uploadOneDriveFile(
    const std::filesystem::path& contents, uint64_t size, const std::string& parentID, const std::string& name,
    CloudConflictPolicy conflictPolicy, const std::optional<CloudDate>& contentModificationDate,
    CloudUploadCounts& counts, std::stop_token stop) const {
    if (const std::optional<CloudProviderItem> existing = findOneDriveChild(parentID, name, stop)) {
        if (!existing->isFolder && existing->size == size && existing->checksum && !existing->checksum->empty() &&
            cloudEqualsIgnoringCase(cloudSHA1Hex(contents), *existing->checksum)) {
            counts.complete();
            return applyOneDriveModificationDate(*existing, contentModificationDate, std::move(stop));
        }
        if (conflictPolicy == CloudConflictPolicy::fail) throw CloudAccessError::filenameCollision();
    }

    const std::string base =
        "/v1.0/me/drive/items/" + cloudProviderFolder(provider_, parentID) + ":/" + oneDriveNameInPath(name) + ":/";
    std::optional<CloudBytes> body;
    if (size <= kOneDriveSimpleUploadLimit) {
        const std::string url = cloudURL(endpoints().microsoftGraph, base + "content",
                                         {{"@microsoft.graph.conflictBehavior", conflictWord(conflictPolicy)}});
        const CloudProgress report = [&counts, size](int64_t sent, int64_t expected) {
            reportUploadProgress(sent, expected, counts, size);
        };
        const CloudAuthorizedRequester::Builder build = [this, url](const std::string& token) {
            CloudHTTPRequest request = CloudAuthorizedRequester::authorizedRequest(url, token, provider_);
            request.method = "PUT";
            request.headers.emplace_back("Content-Type", "application/octet-stream");
            return request;
        };
        const CloudHTTPResult answer = authorized_->uploadFileBody(contents, report, build, stop);
        if (cloudFileSize(contents) != size) throw CloudAccessError::invalidHTTPResponse();
        cloudRequireStatus(answer.response, {200, 201});
        body = answer.body;
    } else {
        const nlohmann::json session = {
            {"item", {{"@microsoft.graph.conflictBehavior", conflictWord(conflictPolicy)}, {"name", name}}}};
        const CloudHTTPResult created =
            authorized_->sendJSON(cloudURL(endpoints().microsoftGraph, base + "createUploadSession"), "POST",
                                  std::nullopt, cloudJSONBytes(session), stop);
        cloudRequireStatus(created.response, {200});
        // The upload address authorises itself: it is a credential, sent
        // without the token and never logged.
        const std::optional<std::string> uploadURL =
            cloudJSONStringMember(cloudJSONObjectBody(created.body), "uploadUrl");
        if (!uploadURL || !cloudURLOrigin(*uploadURL)) throw CloudAccessError::invalidHTTPResponse();
        const CloudChunkSender sendChunk = [&](const CloudBytes& chunk, uint64_t start, uint64_t end) {
            CloudHTTPRequest request;
            request.method = "PUT";
            request.url = *uploadURL;
            request.timeout = CloudAuthorizedRequester::kRequestTimeout;
            request.headers = {{"Content-Range", "bytes " + std::to_string(start) + "-" + std::to_string(end - 1) +
                                                     "/" + std::to_string(size)},
                               {"Content-Length", std::to_string(chunk.size())}};
            const CloudProgress report = [&counts, start, &chunk, size](int64_t sent, int64_t expected) {
                reportChunkUploadProgress(sent, expected, counts, start, chunk.size(), size);
            };
            return http_->upload(request, chunk, report, stop);
        };
        body = cloudSendFileInChunks(contents, size, kOneDriveSimpleUploadLimit, counts, sendChunk, stop);
        if (!body) throw CloudAccessError::invalidHTTPResponse();
    }
    CloudProviderItem item = cloudSameSizeAs(oneDriveItem(cloudJSONObjectBody(*body)), size);
    item = applyOneDriveModificationDate(std::move(item), contentModificationDate, std::move(stop));
    counts.complete();
    return item;
}

CloudProviderItem StandardCloudMutationClient::applyOneDriveModificationDate(
    CloudProviderItem item, const std::optional<CloudDate>& contentModificationDate, std::stop_token stop) const {
    if (!contentModificationDate) return item;
    const nlohmann::json body = {
        {"fileSystemInfo", {{"lastModifiedDateTime", cloudDateText(*contentModificationDate)}}}};
    const std::string url = cloudURL(endpoints().microsoftGraph, "/v1.0/me/drive/items/" + cloudPathSegment(item.id),
                                     {{"$select", kOneDriveItemFields}});
    const CloudHTTPResult answer =
        authorized_->sendJSON(url, "PATCH", std::nullopt, cloudJSONBytes(body), std::move(stop));
    cloudRequireStatus(answer.response, {200});
    return oneDriveItem(cloudJSONObjectBody(answer.body));
}

}  // namespace tessarine
