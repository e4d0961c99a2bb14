// Whole-file downloads of the standard client, streamed to disk by the
// transport and checked as reads are.

#include <sys/stat.h>

#include <cerrno>

#include "base/errors/platform_error.h"
#include "cloudcore/cloud_access_error.h"
#include "cloudcore/cloud_content_range.h"
#include "cloudcore/standard_cloud_api_client.h"

namespace tessarine {
namespace {

// Removes the destination when the download fails, so that no caller takes
// a partial or unverified file for the one it asked for.
class UnverifiedDownload {
public:
    explicit UnverifiedDownload(const std::filesystem::path& destination) : destination_(destination) {}
    ~UnverifiedDownload() {
        if (!verified_) ::unlink(destination_.c_str());
    }
    UnverifiedDownload(const UnverifiedDownload&) = delete;
    UnverifiedDownload& operator=(const UnverifiedDownload&) = delete;
    void verified() noexcept { verified_ = true; }

private:
    const std::filesystem::path& destination_;
    bool verified_ = false;
};

void acceptDownloadedFile(const CloudHTTPResponse& response, const std::filesystem::path& destination, uint64_t size) {
    if (response.status != 206) throw CloudAccessError::httpStatus(response.status);
    const std::optional<std::string> header = response.header("Content-Range");
    struct stat facts {};
    if (::stat(destination.c_str(), &facts) != 0) throw PlatformError::posix(errno);
    const std::optional<CloudHTTPContentRange> range =
        header ? CloudHTTPContentRange::parse(*header) : std::optional<CloudHTTPContentRange>();
    if (facts.st_size < 0 || uint64_t(facts.st_size) != size || !range || range->first != 0 ||
        range->last != size - 1 || range->total != size)
        throw CloudAccessError::invalidContentRange(header);
}

CloudHTTPRequest authorizedDownloadRequest(const std::string& url, const std::string& accessToken,
                                           CloudProviderKind provider, uint64_t lastByte) {
    CloudHTTPRequest request = CloudAuthorizedRequester::authorizedRequest(url, accessToken, provider);
    request.headers.emplace_back("Range", "bytes=0-" + std::to_string(lastByte));
    request.headers.emplace_back("Accept-Encoding", "identity");
    return request;
}

}  // namespace

CloudHTTPRequest StandardCloudAPIClient::googleDownloadRequest(const std::string& fileID,
                                                               const std::string& accessToken,
                                                               uint64_t lastByte) const {
    return authorizedDownloadRequest(googleContentURL(fileID), accessToken, CloudProviderKind::googleDrive, lastByte);
}

CloudHTTPRequest StandardCloudAPIClient::boxDownloadRequest(const std::string& urlString,
                                                            const std::string& accessToken, uint64_t lastByte) {
    return authorizedDownloadRequest(urlString, accessToken, CloudProviderKind::box, lastByte);
}

void StandardCloudAPIClient::cloudDownload(const std::string& fileID, const std::string& revision, uint64_t size,
                                           const std::filesystem::path& destination, const CloudProgress& progress,
                                           const std::optional<CloudRegisterTask>& registerTask, std::stop_token stop) {
    if (size == 0) {
        writeCloudFileAtomically(destination, {});
        if (progress) progress(0, 0);
        return;
    }
    if (provider_ == CloudProviderKind::dropbox) throw CloudAccessError::invalidHTTPResponse();
    const bool pinnedByMetadata = provider_ != CloudProviderKind::box;
    if (pinnedByMetadata) checkRevision(fileID, revision, size, stop);

    const uint64_t last = size - 1;
    const CloudRegisterTask registering = registerTask.value_or(CloudRegisterTask());
    std::optional<UnverifiedDownload> unverified;
    const auto transfer = [&](const CloudHTTPRequest& request) {
        if (!unverified) unverified.emplace(destination);
        return http_->download(request, destination, progress, registering, stop);
    };

    CloudHTTPResponse response;
    if (provider_ == CloudProviderKind::googleDrive || provider_ == CloudProviderKind::box) {
        const std::string boxURL = provider_ == CloudProviderKind::box ? boxContentURL(fileID, revision) : "";
        const auto request = [&](const std::string& token) {
            return provider_ == CloudProviderKind::box ? boxDownloadRequest(boxURL, token, last)
                                                       : googleDownloadRequest(fileID, token, last);
        };
        const CloudTokenSource::Refresh refresh = authorized_->refreshOperation();
        const std::string token = authorized_->tokens()->accessToken(refresh, stop);
        response = transfer(request(token));
        if (response.status == 401) {
            const std::string renewed = authorized_->tokens()->accessToken(true, refresh, stop);
            response = transfer(request(renewed));
        }
    } else {
        response = transfer(temporaryURLRequest(temporaryDownloadURL(fileID, stop), 0, last));
        if (refusesTemporaryURL(response.status)) {
            discardTemporaryURL(fileID);
            response = transfer(temporaryURLRequest(temporaryDownloadURL(fileID, stop), 0, last));
        }
    }
    acceptDownloadedFile(response, destination, size);
    if (pinnedByMetadata) checkRevision(fileID, revision, size, stop);
    unverified->verified();
}

}  // namespace tessarine
