// Ranged reads of the standard client, the metadata that pins a file, and
// the download URLs of OneDrive and Yandex Disk (shared with downloads).

#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_content_range.h"
#include "cloudcore/cloud_json_values.h"
#include "cloudcore/cloud_url.h"
#include "cloudcore/standard_cloud_api_client.h"

namespace tessarine {
namespace {

// The identifier as one path segment. An empty one would name the
// collection instead of the item.
std::string identifierSegment(const std::string& fileID) {
    if (fileID.empty()) throw CloudAccessError::invalidHTTPResponse();
    return cloudPathSegment(fileID);
}

// The object of a 200 answer of a metadata or link look-up.
nlohmann::json lookupAnswer(const CloudHTTPResult& result) {
    if (result.response.status != 200) throw CloudAccessError::httpStatus(result.response.status);
    nlohmann::json answer = cloudJSONBody(result.body);
    if (!answer.is_object()) throw CloudAccessError::httpStatus(result.response.status);
    return answer;
}

std::string downloadURLMember(const CloudHTTPResult& result, std::string_view key) {
    const std::optional<std::string> url = cloudJSONStringMember(lookupAnswer(result), key);
    if (!url || !cloudURLOrigin(*url)) throw CloudAccessError::invalidHTTPResponse();
    return *url;
}

// The bytes of a ranged answer, only when it is exactly the range asked for.
CloudBytes acceptedRange(CloudHTTPResult result, uint64_t offset, uint64_t last, uint64_t size) {
    if (result.response.status != 206) throw CloudAccessError::httpStatus(result.response.status);
    const std::optional<std::string> header = result.response.header("Content-Range");
    if (!header) throw CloudAccessError::invalidContentRange(std::nullopt);
    const std::optional<CloudHTTPContentRange> range = CloudHTTPContentRange::parse(*header);
    if (!range || range->first != offset || range->last != last || range->total != size ||
        result.body.size() != last - offset + 1)
        throw CloudAccessError::invalidContentRange(*header);
    return std::move(result.body);
}

std::string rangeValue(uint64_t first, uint64_t last) {
    return "bytes=" + std::to_string(first) + "-" + std::to_string(last);
}

}  // namespace

uint64_t StandardCloudAPIClient::validatedLastByte(uint64_t offset, uint64_t length, uint64_t size) {
    if (length == 0) throw CloudAccessError::invalidRange();
    uint64_t last = 0;
    if (__builtin_add_overflow(offset, length - 1, &last)) throw CloudAccessError::invalidRange();
    if (offset >= size || last >= size) throw CloudAccessError::invalidRange();
    return last;
}

CloudHTTPRequest StandardCloudAPIClient::revisionRequest(const std::string& fileID,
                                                         const std::string& accessToken) const {
    const CloudServiceEndpoints& endpoints = authorized_->settings().endpoints;
    std::string url;
    switch (provider_) {
        case CloudProviderKind::googleDrive:
            url = endpoints.googleDriveAPI + "/drive/v3/files/" + identifierSegment(fileID) + "?fields=size,version";
            break;
        case CloudProviderKind::oneDrive:
            url = endpoints.microsoftGraph + "/v1.0/me/drive/items/" + identifierSegment(fileID) + "?$select=size,eTag";
            break;
        case CloudProviderKind::yandexDisk:
            if (fileID.empty()) throw CloudAccessError::invalidHTTPResponse();
            url = cloudURL(endpoints.yandexDiskAPI, "/v1/disk/resources",
                           {{"path", fileID}, {"fields", "size,revision"}});
            break;
        case CloudProviderKind::box:
        case CloudProviderKind::dropbox:
            throw CloudAccessError::invalidHTTPResponse();
    }
    return CloudAuthorizedRequester::authorizedRequest(url, accessToken, provider_);
}

StandardCloudAPIClient::RemoteRevision StandardCloudAPIClient::remoteRevision(const std::string& fileID,
                                                                              const std::stop_token& stop) const {
    const nlohmann::json answer = lookupAnswer(
        authorized_->get([this, &fileID](const std::string& token) { return revisionRequest(fileID, token); }, stop));
    std::optional<std::string> revision;
    switch (provider_) {
        case CloudProviderKind::googleDrive:
            revision = cloudJSONStringValue(cloudJSONMember(answer, "version"));
            break;
        case CloudProviderKind::oneDrive:
            revision = cloudJSONStringMember(answer, "eTag");
            break;
        default:
            revision = cloudJSONStringValue(cloudJSONMember(answer, "revision"));
            break;
    }
    const std::optional<uint64_t> size = cloudJSONUInt64Value(cloudJSONMember(answer, "size"));
    if (!size || !revision || revision->empty()) throw CloudAccessError::invalidHTTPResponse();
    return {*size, std::move(*revision)};
}

void StandardCloudAPIClient::checkRevision(const std::string& fileID, const std::string& revision, uint64_t size,
                                           const std::stop_token& stop) const {
    const RemoteRevision remote = remoteRevision(fileID, stop);
    if (remote.size != size || remote.revision != revision) throw CloudAccessError::remoteObjectChanged();
}

std::string StandardCloudAPIClient::googleContentURL(const std::string& fileID) const {
    return authorized_->settings().endpoints.googleDriveAPI + "/drive/v3/files/" + identifierSegment(fileID) +
           "?alt=media";
}

std::string StandardCloudAPIClient::boxContentURL(const std::string& fileID, const std::string& revision) const {
    // The recorded version goes even when empty: the callers that mount refuse an empty one first.
    return cloudURL(authorized_->settings().endpoints.boxAPI, "/2.0/files/" + identifierSegment(fileID) + "/content",
                    {{"version", revision}});
}

std::string StandardCloudAPIClient::fetchOneDriveDownloadURL(const std::string& itemID,
                                                             const std::stop_token& stop) const {
    const std::string url = authorized_->settings().endpoints.microsoftGraph + "/v1.0/me/drive/items/" +
                            identifierSegment(itemID) + "?$select=@microsoft.graph.downloadUrl";
    return downloadURLMember(authorized_->get(url, stop), "@microsoft.graph.downloadUrl");
}

std::string StandardCloudAPIClient::fetchYandexDownloadURL(const std::string& path, const std::stop_token& stop) const {
    if (path.empty()) throw CloudAccessError::invalidHTTPResponse();
    const std::string url =
        cloudURL(authorized_->settings().endpoints.yandexDiskAPI, "/v1/disk/resources/download", {{"path", path}});
    return downloadURLMember(authorized_->get(url, stop), "href");
}

std::string StandardCloudAPIClient::temporaryDownloadURL(const std::string& fileID, const std::stop_token& stop) {
    std::optional<CachedTemporaryURL> cached;
    {
        const std::lock_guard lock(temporaryURLLock_);
        if (const auto found = temporaryURLs_.find(fileID); found != temporaryURLs_.end()) cached = found->second;
    }
    // Written so that an age that is not a number counts as too old.
    if (cached && clock_.now() - cached->createdAt < kTemporaryURLMaximumAge) return cached->url;
    std::string url = provider_ == CloudProviderKind::oneDrive ? fetchOneDriveDownloadURL(fileID, stop)
                                                               : fetchYandexDownloadURL(fileID, stop);
    const CloudDate createdAt = clock_.now();
    const std::lock_guard lock(temporaryURLLock_);
    temporaryURLs_[fileID] = CachedTemporaryURL{url, createdAt};
    return url;
}

void StandardCloudAPIClient::discardTemporaryURL(const std::string& fileID) {
    const std::lock_guard lock(temporaryURLLock_);
    temporaryURLs_.erase(fileID);
}

CloudHTTPRequest StandardCloudAPIClient::temporaryURLRequest(const std::string& url, uint64_t first, uint64_t last) {
    CloudHTTPRequest request;
    request.url = url;
    request.headers = {{"Range", rangeValue(first, last)}, {"Accept-Encoding", "identity"}};
    request.timeout = CloudAuthorizedRequester::kRequestTimeout;
    return request;
}

CloudBytes StandardCloudAPIClient::rangedData(const std::string& url, uint64_t offset, uint64_t last, uint64_t size,
                                              const std::stop_token& stop) const {
    return acceptedRange(http_->data(temporaryURLRequest(url, offset, last), stop), offset, last, size);
}

bool StandardCloudAPIClient::refusesTemporaryURL(int status) noexcept {
    return status == 401 || status == 403 || status == 404;
}

CloudBytes StandardCloudAPIClient::temporaryURLRead(const std::string& fileID, uint64_t offset, uint64_t last,
                                                    uint64_t size, const std::stop_token& stop) {
    // A refusal of the fetch itself is no refusal of a URL: it propagates.
    const std::string url = temporaryDownloadURL(fileID, stop);
    try {
        return rangedData(url, offset, last, size, stop);
    } catch (const CloudAccessError& error) {
        if (error.kind() != CloudAccessError::Kind::httpStatus || !refusesTemporaryURL(error.status())) throw;
    }
    discardTemporaryURL(fileID);
    return rangedData(temporaryDownloadURL(fileID, stop), offset, last, size, stop);
}

CloudBytes StandardCloudAPIClient::cloudRead(const std::string& fileID, const std::string& revision, uint64_t size,
                                             uint64_t offset, uint64_t length, std::stop_token stop) {
    const uint64_t last = validatedLastByte(offset, length, size);
    CloudBytes data;
    switch (provider_) {
        case CloudProviderKind::box:
            return acceptedRange(authorized_->getRange(boxContentURL(fileID, revision), offset, last, stop), offset,
                                 last, size);
        case CloudProviderKind::googleDrive:
            checkRevision(fileID, revision, size, stop);
            data =
                acceptedRange(authorized_->getRange(googleContentURL(fileID), offset, last, stop), offset, last, size);
            break;
        case CloudProviderKind::oneDrive:
        case CloudProviderKind::yandexDisk:
            checkRevision(fileID, revision, size, stop);
            data = temporaryURLRead(fileID, offset, last, size, stop);
            break;
        case CloudProviderKind::dropbox:
            throw CloudAccessError::invalidHTTPResponse();
    }
    checkRevision(fileID, revision, size, stop);
    return data;
}

}  // namespace tessarine
